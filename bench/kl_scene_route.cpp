#include "bench/kl_scene_route.h"

#include "control/kl_tcp_client.h"
#include "sensors/kl_media.h"
#include "sim/kl_sim_rig.h"
#include "sim/kl_sim_scene_file.h"

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pt = boost::property_tree;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCommandPort = 54321;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// One run: its folder, its appliance root, what it did and its outcome.
class Run {
public:
    Run(const std::string& dir, const KL_RouteTools& tools)
        : m_dir(dir), m_root(dir + "/root"), m_tools(tools), m_start(Clock::now()), m_trace(dir + "/route.txt")
    {
    }
    ~Run() { stopDaemon(); }

    const std::string& dir() const { return m_dir; }
    const std::string& root() const { return m_root; }

    void note(const std::string& text)
    {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%8.2f s  ", secondsSince(m_start));
        m_trace << stamp << text << std::endl;
    }

    // The outcome file; "status" says whether the route went through.
    int finish(bool ok, const std::string& message)
    {
        stopDaemon();
        m_outcome["status"] = ok ? "ok" : "failed";
        m_outcome["message"] = message;
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "%.1f", secondsSince(m_start));
        m_outcome["seconds"] = elapsed;
        std::string text;
        for (const auto& kv : m_outcome) {
            std::string value = kv.second;
            std::replace(value.begin(), value.end(), '\n', ' ');
            text += kv.first + "=" + value + "\n";
        }
        writeFile(m_dir + "/outcome.txt", text);
        note(std::string(ok ? "done: " : "failed: ") + message);
        return ok ? 0 : 1;
    }
    void set(const std::string& key, const std::string& value) { m_outcome[key] = value; }

    // The loopback of the run's own network, a fresh root with the
    // configuration merged in.
    bool prepare(std::string& error)
    {
        // Camera discovery scans the interfaces that are not loopback only:
        // lo gets a second address for it, as in the demo.
        if (std::system("ip link set lo up && ip addr add 10.20.0.1/24 dev lo") != 0) {
            error = "cannot set up the loopback interface of the run's network (ip)";
            return false;
        }
        if (runProgram({"/bin/bash", m_tools.sourceDir + "/scripts/make-root.sh", m_root}, {}) != 0) {
            error = "make-root.sh failed";
            return false;
        }
        // A certified save remounts the protected partition through sudo; the
        // root is a plain folder, so a stand-in takes those two commands only.
        const std::string bin = m_root + "/route-bin";
        ::mkdir(bin.c_str(), 0755);
        writeFile(bin + "/sudo", "#!/bin/sh\ncase \"$*\" in\n  \"mount -o remount,rw " + m_root +
                                     "/var/protected/\"|\"mount -o remount,ro " + m_root +
                                     "/var/protected/\") exit 0 ;;\nesac\necho \"sudo stand-in: refused: $*\" >&2\n"
                                     "exit 1\n");
        ::chmod((bin + "/sudo").c_str(), 0755);
        const char* path = std::getenv("PATH");
        m_env = {"KL_ROOT=" + m_root, "PATH=" + bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")};
        if (tracker({"-setconfig", m_dir + "/config.xml"}) != 0) {
            error = "kltracker -setconfig refused the configuration";
            return false;
        }
        note("root made, configuration merged");
        return true;
    }

    // kltracker with these arguments, to the end; its output into the log.
    int tracker(const std::vector<std::string>& args, const std::string& output = "")
    {
        std::vector<std::string> argv = {m_tools.kltracker};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, m_env, output);
    }

    bool startDaemon(const std::string& mode, const std::string& scene)
    {
        std::vector<std::string> env = m_env;
        env.push_back("KL_SIM_SCENE=" + scene);
        m_daemon = spawn({m_tools.kltracker, "-start", mode}, env, m_dir + "/kltracker.log");
        note("kltracker -start " + mode);
        return m_daemon > 0;
    }

    bool daemonAlive()
    {
        if (m_daemon <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_daemon, &status, WNOHANG) == m_daemon) {
            m_daemon = -1;
            return false;
        }
        return true;
    }

    void stopDaemon()
    {
        if (m_daemon <= 0)
            return;
        tracker({"-stop"});
        // Its own stop, then a signal, then the end.
        for (int signal : {0, SIGTERM, SIGKILL}) {
            if (signal)
                ::kill(m_daemon, signal);
            for (int i = 0; i < 600; ++i) {
                int status = 0;
                if (::waitpid(m_daemon, &status, WNOHANG) == m_daemon) {
                    note(signal ? "daemon ended by a signal" : "daemon stopped");
                    m_daemon = -1;
                    return;
                }
                pause(0.1);
            }
        }
    }

    // One request on the command port; nothing when the port does not answer.
    boost::optional<pt::ptree> request(const std::string& text)
    {
        KL_TcpClient client(kCommandPort);
        if (!client.isConnected())
            return boost::none;
        const boost::optional<std::string> reply = client.sendRequest(text);
        if (!reply)
            return boost::none;
        pt::ptree doc;
        try {
            std::istringstream in(*reply);
            pt::read_xml(in, doc);
        } catch (const std::exception&) {
            return boost::none;
        }
        return doc;
    }

    struct Status {
        bool answered = false;
        std::string state, extended, message;
    };
    Status status()
    {
        Status s;
        if (const auto doc = request("<Status/>")) {
            s.answered = true;
            s.state = doc->get<std::string>("KLStatus.<xmlattr>.Status", "");
            s.extended = doc->get<std::string>("KLStatus.<xmlattr>.ExtendedStatus", "");
            s.message = doc->get<std::string>("KLStatus.Error.<xmlattr>.Message", "");
        }
        return s;
    }

    // The daemon's last word when it stopped.
    std::string stoppedReason()
    {
        pt::ptree doc;
        try {
            pt::read_xml(m_root + "/dev/shm/karlon/KarlonStatus.xml", doc);
        } catch (const std::exception&) {
            return "the daemon ended without a status document";
        }
        return "the daemon stopped: " + doc.get<std::string>("KLStatus.Error.<xmlattr>.Message", "");
    }

    // Waits for one of the states; false when the daemon ends or the time passes.
    bool awaitState(const std::set<std::string>& states, double seconds, Status& last)
    {
        const Clock::time_point start = Clock::now();
        while (secondsSince(start) < seconds) {
            if (!daemonAlive())
                return false;
            last = status();
            if (states.count(last.state))
                return true;
            pause(0.2);
        }
        return false;
    }

private:
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output)
    {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        const int fd = ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        for (const std::string& e : env)
            ::putenv(::strdup(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }

    int runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& output = "")
    {
        const pid_t pid = spawn(argv, env, output.empty() ? m_dir + "/kltracker.log" : output);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_dir, m_root;
    KL_RouteTools m_tools;
    Clock::time_point m_start;
    std::ofstream m_trace;
    std::vector<std::string> m_env;
    pid_t m_daemon = -1;
    std::map<std::string, std::string> m_outcome;
};

std::string replyError(const pt::ptree& reply, int& code)
{
    code = reply.get<int>("KLServiceResponse.Error.<xmlattr>.Code", 0);
    return reply.get<std::string>("KLServiceResponse.Error.<xmlattr>.Message", "");
}

// ---- Which board place the cameras show (calibration) ----

// An amplitude picture shrunk by 4 per side, less its mean, to unit length.
using Signature = std::vector<float>;
constexpr int kShrink = 4;

Signature signatureOf(const cv::Mat& amplitude)
{
    cv::Mat small;
    cv::Mat source;
    amplitude.convertTo(source, CV_32F);
    const int w = source.cols / kShrink, h = source.rows / kShrink;
    if (w < 2 || h < 2)
        return {};
    small.create(h, w, CV_32F);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            small.at<float>(r, c) =
                static_cast<float>(cv::mean(source(cv::Rect(c * kShrink, r * kShrink, kShrink, kShrink)))[0]);
    Signature s(small.begin<float>(), small.end<float>());
    double mean = 0, norm = 0;
    for (float v : s)
        mean += v;
    mean /= static_cast<double>(s.size());
    for (float& v : s) {
        v = static_cast<float>(v - mean);
        norm += double(v) * v;
    }
    norm = std::sqrt(norm);
    for (float& v : s)
        v = norm > 0 ? static_cast<float>(v / norm) : 0.f;
    return s;
}

double correlation(const Signature& a, const Signature& b)
{
    if (a.size() != b.size() || a.empty())
        return -1.0;
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i)
        s += double(a[i]) * b[i];
    return s;
}

struct Place {
    std::string name;
    double time = 0.0;               // the middle of its first showing, s
    std::vector<Signature> cameras;  // what each camera shows then
};

// The scene's board places (checkerboards of one name are one place).
std::vector<Place> boardPlaces(const KL_SimRig& rig)
{
    std::vector<Place> places;
    for (const KL_SimObject& o : rig.scene.objects) {
        if (o.parts.empty() || o.parts[0].kind != KL_SimPart::Board)
            continue;
        if (std::any_of(places.begin(), places.end(), [&](const Place& p) { return p.name == o.kind; }))
            continue;
        Place p;
        p.name = o.kind;
        const double from = std::isfinite(o.timeline.appear) ? o.timeline.appear : 0.0;
        const double to = std::isfinite(o.timeline.leave) ? o.timeline.leave : from + 2.0;
        p.time = (from + to) / 2;
        for (int cam = 0; cam < static_cast<int>(rig.cameras.size()); ++cam) {
            std::vector<int32_t> planes(rig.frameValues(cam));
            rig.renderXyzifAt(cam, p.time, 1, planes.data());
            const KL_SimCamera& c = rig.cameras[cam];
            const size_t n = static_cast<size_t>(c.width) * c.height;
            cv::Mat amplitude(c.height, c.width, CV_32SC1, planes.data() + 3 * n);
            p.cameras.push_back(signatureOf(amplitude));
        }
        places.push_back(std::move(p));
    }
    return places;
}

// The camera that shows the measuring spot, the floor's origin, nearest
// its image's middle, and where (fractions of the image): what an installer
// picks to lay the work area and the zone over that spot. False when no
// camera shows it.
bool spotInImage(const KL_SimRig& rig, const KL_SimCamera*& shown, double& across, double& down)
{
    double best = 2.0;
    for (const KL_SimCamera& c : rig.cameras) {
        double u = 0, v = 0;
        if (!c.project(c.toCamera(KL_SimVec{0, 0, 0}), u, v) || u < 0 || v < 0 || u >= c.width || v >= c.height)
            continue;
        const double off = std::hypot(u / c.width - 0.5, v / c.height - 0.5);
        if (off < best) {
            best = off;
            shown = &c;
            across = u / c.width;
            down = v / c.height;
        }
    }
    return best < 2.0;
}

// The id the configuration gives the camera. An ifm camera is recorded
// under its MAC, whatever serial it reports.
std::string sensorIdOf(const std::string& configText, const KL_SimCamera& camera)
{
    const std::string ifmSerial = KL_IfmSerialOf(camera.mac);
    pt::ptree doc;
    std::istringstream in(configText);
    try {
        pt::read_xml(in, doc);
    } catch (const pt::ptree_error&) {
        return "";
    }
    const auto sensors = doc.get_child_optional("Configuration.CalibrationData.Sensors");
    if (sensors)
        for (const auto& s : *sensors)
            if (const std::string serial = s.second.get<std::string>("DeviceConfig.SerialNo", "");
                serial == camera.serial || (!ifmSerial.empty() && serial == ifmSerial))
                return s.second.get<std::string>("Id", "");
    return "";
}

// The place the daemon's pictures of its cameras ("Intensity_<id>.jpg")
// show, or -1 when they do not tell.
int shownPlace(const std::string& folder, const std::vector<Place>& places)
{
    std::vector<Signature> shown;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("Intensity_", 0) != 0 || name.size() < 5 || name.compare(name.size() - 4, 4, ".jpg") != 0)
                continue;
            const cv::Mat picture = KL_imread(folder + "/" + name, cv::IMREAD_GRAYSCALE);
            if (!picture.empty())
                shown.push_back(signatureOf(picture));
        }
        ::closedir(d);
    }
    if (shown.empty())
        return -1;
    std::vector<double> score(places.size(), 0.0);
    for (size_t p = 0; p < places.size(); ++p)
        for (const Signature& s : shown) {
            double best = -1.0;
            for (const Signature& c : places[p].cameras)
                best = std::max(best, correlation(s, c));
            score[p] += best;
        }
    const size_t best = static_cast<size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    double second = -1e9;
    for (size_t p = 0; p < places.size(); ++p)
        if (p != best)
            second = std::max(second, score[p]);
    // Each picture must match well, and better than at any other place.
    const double n = static_cast<double>(shown.size());
    if (score[best] / n < 0.6 || (places.size() > 1 && score[best] - second < 0.02 * n))
        return -1;
    return static_cast<int>(best);
}

}  // namespace

std::string KL_IfmSerialOf(const std::string& mac)
{
    if (mac.size() != 17)
        return "";
    return "O3D303-" + mac.substr(9, 2) + "-" + mac.substr(12, 2) + "-" + mac.substr(15, 2);
}

std::map<std::string, std::string> KL_ReadKeyValues(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

int KL_RouteCalibrate(const std::string& dir, const KL_RouteTools& tools)
{
    Run run(dir, tools);
    std::string error;
    if (!run.prepare(error))
        return run.finish(false, error);
    const std::string scene = dir + "/scene.json";
    KL_SimRig rig;
    if (!KL_LoadSimScene(scene, rig, error))
        return run.finish(false, error);
    const std::vector<Place> places = boardPlaces(rig);
    if (places.empty())
        return run.finish(false, "the calibration scene has no checkerboard");
    run.note("board places: " + std::to_string(places.size()));
    if (!run.startDaemon("calibrating", scene))
        return run.finish(false, "kltracker -start calibrating could not be started");
    Run::Status st;
    if (!run.awaitState({"CONFIGURING"}, 300, st))
        return run.finish(false, run.daemonAlive() ? "the calibrating daemon did not get ready (state " + st.state + ")"
                                                   : run.stoppedReason());
    int code = 0;
    auto reply = run.request("<Calibration><Start/></Calibration>");
    if (!reply || (replyError(*reply, code), code != 0))
        return run.finish(false, "Start: " + (reply ? replyError(*reply, code) : std::string("no answer")));

    // One frame per place, taken while the cameras are seen to show it; the
    // scene runs its places round several times, so a place missed now comes back.
    std::set<int> taken;
    int previous = -1;
    const double limit = 240.0 + 10.0 * places.size() * 12.0;
    const Clock::time_point start = Clock::now();
    const std::string shm = run.root() + "/dev/shm/karlon";
    while (taken.size() < places.size() && secondsSince(start) < limit) {
        if (!run.daemonAlive())
            return run.finish(false, run.stoppedReason());
        const int place = shownPlace(shm, places);
        if (place >= 0 && place == previous && !taken.count(place)) {
            reply = run.request("<Calibration><GrabFrame/></Calibration>");
            const std::string message = reply ? replyError(*reply, code) : "no answer";
            run.note("GrabFrame at " + places[place].name + ": " + (reply && code == 0 ? "taken" : message));
            if (reply && code == 0)
                taken.insert(place);
            previous = -1;
            continue;
        }
        previous = place;
        pause(0.3);
    }
    run.set("frames", std::to_string(taken.size()) + " of " + std::to_string(places.size()) + " places");
    reply = run.request("<Calibration><Calibrate/></Calibration>");
    if (!reply || (replyError(*reply, code), code != 0))
        return run.finish(false, "Calibrate: " + (reply ? replyError(*reply, code) : std::string("no answer")));
    reply = run.request("<Calibration><Save/></Calibration>");
    if (!reply || (replyError(*reply, code), code != 0))
        return run.finish(false, "Save: " + (reply ? replyError(*reply, code) : std::string("no answer")));

    // The preset zone lies over the cameras; an installer moves it over the
    // spot marked on the floor by clicking that spot in a camera's picture.
    const KL_SimCamera* shown = nullptr;
    double across = 0, down = 0;
    if (!spotInImage(rig, shown, across, down))
        return run.finish(false, "no camera shows the measuring spot");
    const std::string id = sensorIdOf(readFile(run.root() + "/var/protected/karlon/config.xml"), *shown);
    if (id.empty())
        return run.finish(false, "the camera " + shown->serial + " that shows the measuring spot is not configured");
    std::ostringstream shift;
    shift << "<Wazoi><Shift/><WazoiShiftDetail><SensorId>" << id << "</SensorId><CxW>" << across << "</CxW><CyH>"
          << down << "</CyH></WazoiShiftDetail></Wazoi>";
    for (const std::string& text : {shift.str(), std::string("<Wazoi><Save/></Wazoi>")}) {
        reply = run.request(text);
        if (!reply || (replyError(*reply, code), code != 0))
            return run.finish(false, text + ": " + (reply ? replyError(*reply, code) : std::string("no answer")));
    }
    run.note("zone laid over the measuring spot as sensor " + id + " shows it at " + std::to_string(across) + ", " +
             std::to_string(down));
    run.stopDaemon();
    // That camera watches the zone for items and motion: the preset first
    // camera may not see the spot at all.
    if (run.tracker({"-strack", id}) != 0)
        return run.finish(false, "kltracker -strack " + id + " failed");
    const std::string calibrated = readFile(run.root() + "/var/protected/karlon/config.xml");
    if (calibrated.empty() || !writeFile(dir + "/calibrated.xml", calibrated))
        return run.finish(false, "the calibrated configuration could not be copied");
    return run.finish(true, "calibrated on " + std::to_string(taken.size()) + " board places");
}

int KL_RouteCapture(const std::string& dir, const KL_RouteTools& tools)
{
    Run run(dir, tools);
    std::map<std::string, std::string> plan = KL_ReadKeyValues(dir + "/plan.txt");
    const bool carried = plan["carried"] == "1", moving = plan["moving"] == "1";
    // The scene's clock starts with the daemon's cameras and never runs
    // ahead of the machine's: nothing to look for before the item can be there.
    const double notBefore = std::atof(plan["from"].c_str()) - (moving ? 3.0 : 0.0);
    std::string error;
    if (!run.prepare(error))
        return run.finish(false, error);
    if (!run.startDaemon("dimensioning", dir + "/scene.json"))
        return run.finish(false, "kltracker -start could not be started");

    // The capture goes in as a user sends it: once the daemon sees the item
    // standing still in the zone, or, for a forklift driving through, as soon
    // as it sees it coming. A forklift's capture asks for the forklift
    // dimensioner, as the daemon's own trigger for a truck does.
    std::string request = "<Capture><Name>default</Name><Wait/>";
    if (carried)
        request += "<ConfigurationOverride><ProtectedParameters><TareParameters><TareMode>Forktruck</TareMode>"
                   "</TareParameters></ProtectedParameters></ConfigurationOverride>";
    const Clock::time_point start = Clock::now();
    const double patience = 8.0 * notBefore + 300.0;  // s: the scene may run several times slower than the clock
    bool ready = false;
    int stillPolls = 0, attempts = 0;
    std::string lastMessage;
    while (secondsSince(start) < patience) {
        if (!run.daemonAlive())
            return run.finish(false, run.stoppedReason());
        const Run::Status st = run.status();
        if (!st.answered) {
            pause(0.3);
            continue;
        }
        if (st.state == "READY" && !ready) {
            ready = true;
            run.note("READY");
        }
        const bool item = st.extended.find("ItemDetected") != std::string::npos;
        const bool motion = st.extended.find("MotionDetected") != std::string::npos;
        const bool fork = st.extended.find("ForkDetected") != std::string::npos;
        stillPolls = item && !motion ? stillPolls + 1 : 0;
        // An item already there when the daemon came up keeps it STARTED: a
        // user then asks with a higher priority.
        const bool started = st.state == "STARTED";
        // What the daemon never sees (too dark, out of reach) a user still
        // asks for once it must be there, even at a scene running eight times
        // slower than the clock.
        const bool late = ready && secondsSince(start) >= 8.0 * notBefore + 60.0;
        const bool go = (st.state == "READY" || started) && secondsSince(start) >= notBefore &&
                        (late || (moving ? (item || motion || fork) : stillPolls >= 3));
        if (!go) {
            pause(0.2);
            continue;
        }
        ++attempts;
        std::string text = request;
        if (started) {
            text += "<Priority>2</Priority>";
            run.set("note", "captured before the daemon was READY (priority 2)");
        }
        text += "</Capture>";
        run.note("Capture (" + st.state + ", " + st.extended + ")");
        const auto reply = run.request(text);
        if (!reply) {
            pause(0.5);
            continue;
        }
        std::ostringstream replyText;
        pt::write_xml(replyText, *reply);
        writeFile(dir + "/reply.xml", replyText.str());
        int code = 0;
        const std::string message = replyError(*reply, code);
        run.note("reply " + std::to_string(code) + " " + message);
        lastMessage = message;
        run.set("reply_code", std::to_string(code));
        run.set("reply_message", message);
        run.set("attempts", std::to_string(attempts));
        // A request that timed out a user sends again while the item is
        // there; what the daemon measured or refused stands, and so does a
        // time-out of a forklift driving through: its pass is over.
        const bool timedOut = code != 0 && message.rfind("Capture timed out", 0) == 0;
        if (reply->get_child_optional("KLServiceResponse.CapturedData") && (!timedOut || moving || attempts >= 3)) {
            if (run.tracker({"-result"}, dir + "/result.xml") != 0)
                return run.finish(false, "kltracker -result failed");
            return run.finish(true, code == 0 ? "measured" : message);
        }
        if (attempts >= 3)
            return run.finish(true, message);
        stillPolls = 0;
        pause(0.5);
    }
    // A refusal that left the daemon waiting for the item to go (REMOVE)
    // is its answer, not a capture never asked for.
    if (!lastMessage.empty())
        return run.finish(true, lastMessage);
    return run.finish(false, ready ? "no capture could be asked for: the daemon never saw the item"
                                   : "the daemon did not get ready");
}
