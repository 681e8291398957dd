// A program that ends with a simulated camera's login session still open:
// the camera's session thread, which made the login's random challenge, is
// alive until the host stops the camera at exit. Exit status 0 when the login
// worked; under LeakSanitizer the exit fails when the crypto library was
// cleaned up before that thread ended.
#include "platform/visionary/kl_visionary.h"
#include "platform/visionary/kl_visionary_sim.h"

int main()
{
    // Made before the host, so its connection is still open when the host stops the camera.
    static visionary::VisionaryControl control(visionary::VisionaryType::eVisionaryTMini);
    KL_VisionarySimSettings settings;
    settings.ip = "127.0.0.11";
    if (!KL_VisionarySimHost::instance().add(settings, nullptr))
        return 2;
    if (!control.open(settings.ip) ||
        !control.login(visionary::IAuthentication::UserLevel::SERVICE, settings.servicePassword))
        return 3;
    return 0;
}
