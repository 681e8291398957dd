/*
 * Runs the pallet application and hands its result back as the exit status.
 */
#include "app/omvar_app.h"

int main(int argc, char** argv)
{
    OmvarPallet app;
    return app.run(argc, argv);
}
