/*
 * Turns a JSON scene description into a KL_SimRig with its seed, cameras, objects and floor, and
 * refuses unknown fields and values out of range. KL_LoadSimScene() reads the file and passes its
 * text to KL_ParseSimScene(), which parses it and hands the document to readScene(). From there
 * each JSON object is wrapped in a Fields reader, and all readers write to one shared error
 * string, so a failure deep inside a camera or object also stops the loops at the top. The rig is
 * built in a local and moved out only on success, which leaves the caller's rig untouched after a
 * failure.
 */
#include "sim/kl_sim_scene_file.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>

using nlohmann::json;

namespace {

// Stands for "no limit" in the range checks; readNumber() also compares against it to choose the
// wording of its message.
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// The members of one JSON object, read with their path in the file; the
// first problem becomes the error and every later read does nothing.
class Fields {
public:
    // A null node is allowed, since child() passes on whatever get() returned. With no error so
    // far it is reported as a missing object; with one already set the reader just stays idle.
    Fields(const json* node, std::string where, std::string& error)
        : m_node(node), m_where(std::move(where)), m_error(error)
    {
        if (m_error.empty() && (!m_node || !m_node->is_object()))
            fail(m_where.empty() ? "scene" : m_where, "expected an object");
    }

    bool ok() const { return m_error.empty(); }
    // Testing ok() first is what makes the dereference valid: while the error is empty, the
    // constructor has already established that m_node is an object.
    bool has(const char* key) const { return ok() && m_node->contains(key); }
    // Builds the path shown in messages: "lens" inside "cameras[0]" gives "cameras[0].lens", while
    // at the top level, where m_where is empty, "seed" stays "seed".
    std::string at(const std::string& key) const { return m_where.empty() ? key : m_where + "." + key; }
    const json* get(const char* key) const { return has(key) ? &(*m_node)[key] : nullptr; }

    void fail(const std::string& where, const std::string& what)
    {
        if (m_error.empty())
            m_error = where + ": " + what;
    }

    // Refuses members other than these (a misspelt name would go unnoticed).
    void only(const std::vector<const char*>& allowed)
    {
        if (!ok())
            return;
        for (auto it = m_node->begin(); it != m_node->end(); ++it) {
            bool known = false;
            for (const char* a : allowed)
                known = known || it.key() == a;
            if (!known) {
                std::string list;
                for (const char* a : allowed)
                    list += std::string(list.empty() ? "" : ", ") + a;
                fail(at(it.key()), "unknown field (expected one of: " + list + ")");
                return;
            }
        }
    }

    void require(const char* key)
    {
        // Checks presence alone; the type and range are left to the read that follows.
        if (ok() && !m_node->contains(key))
            fail(at(key), "missing");
    }

    // A missing key leaves out as it was, so callers put the default there before the call. The
    // other typed readers follow the same rule.
    void number(const char* key, double& out, double lo = -kInf, double hi = kInf)
    {
        if (const json* v = get(key))
            readNumber(*v, at(key), out, lo, hi);
    }

    void integer(const char* key, int& out, int lo, int hi)
    {
        const json* v = get(key);
        if (!v)
            return;
        // The JSON type counts, not just the value: 3 passes, but 3.0 is stored as a
        // floating-point number and is refused.
        if (!v->is_number_integer() || v->get<long long>() < lo || v->get<long long>() > hi)
            fail(at(key), "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        else
            out = static_cast<int>(v->get<long long>());
    }

    void unsignedInteger(const char* key, uint64_t& out)
    {
        const json* v = get(key);
        if (!v)
            return;
        // The parser stores whole numbers without a minus sign as unsigned, so -1 and 2.0 both end
        // up here.
        if (!v->is_number_unsigned())
            fail(at(key), "expected a whole number, 0 or more");
        else
            out = v->get<uint64_t>();
    }

    void boolean(const char* key, bool& out)
    {
        const json* v = get(key);
        if (!v)
            return;
        if (!v->is_boolean())
            fail(at(key), "expected true or false");
        else
            out = v->get<bool>();
    }

    void string(const char* key, std::string& out)
    {
        const json* v = get(key);
        if (!v)
            return;
        if (!v->is_string())
            fail(at(key), "expected a text in quotes");
        else
            out = v->get<std::string>();
    }

    // An array of minCount to maxCount numbers; the count read is returned.
    int numbers(const char* key, double* out, int minCount, int maxCount, double lo = -kInf, double hi = kInf)
    {
        // 0 means either a missing key or a failed read, so callers compare the result with the
        // count they need before using the array.
        const json* v = get(key);
        return v ? readNumbers(*v, at(key), out, minCount, maxCount, lo, hi) : 0;
    }

    int readNumbers(const json& v, const std::string& where, double* out, int minCount, int maxCount, double lo,
                    double hi)
    {
        const std::string count = minCount == maxCount ? std::to_string(minCount)
                                                       : std::to_string(minCount) + " or " + std::to_string(maxCount);
        // The size is checked before anything is written, so out needs room for maxCount values
        // and no more.
        if (!v.is_array() || static_cast<int>(v.size()) < minCount || static_cast<int>(v.size()) > maxCount) {
            fail(where, "expected an array of " + count + " numbers");
            return 0;
        }
        // Values are stored as they are read. If the third one is bad, the first two are already
        // in out, and only the returned 0 says that the array is incomplete.
        for (size_t i = 0; i < v.size(); ++i)
            if (!readNumber(v[i], where + "[" + std::to_string(i) + "]", out[i], lo, hi))
                return 0;
        return static_cast<int>(v.size());
    }

    bool readNumber(const json& v, const std::string& where, double& out, double lo, double hi)
    {
        if (!ok())
            return false;
        if (!v.is_number() || !std::isfinite(v.get<double>())) {
            fail(where, "expected a number");
            return false;
        }
        const double d = v.get<double>();
        // Both limits are themselves allowed. The message names only the limits that exist, so an
        // open side is never printed as "inf".
        if (d < lo || d > hi) {
            if (hi == kInf)
                fail(where, "expected a number of at least " + text(lo));
            else if (lo == -kInf)
                fail(where, "expected a number of at most " + text(hi));
            else
                fail(where, "expected a number from " + text(lo) + " to " + text(hi));
            return false;
        }
        out = d;
        return true;
    }

    Fields child(const char* key) { return Fields(get(key), at(key), m_error); }

private:
    const json* m_node;
    std::string m_where;
    std::string& m_error;
};

// Accepts exactly four decimal groups of one to three digits, each at most 255, joined by dots.
// Leading zeros pass.
bool isIpv4(const std::string& s)
{
    int parts = 0;
    size_t i = 0;
    // The loop also runs with i at the end of the text, so "1.2.3." meets an empty group there and
    // is refused, as is an empty text.
    while (i <= s.size()) {
        size_t j = i;
        int value = 0;
        // Stopping after four digits keeps value from overflowing on a long run, and the fourth
        // digit is enough for the length check below to refuse the group.
        while (j < s.size() && j - i < 4 && s[j] >= '0' && s[j] <= '9')
            value = value * 10 + (s[j++] - '0');
        if (j == i || j - i > 3 || value > 255)
            return false;
        ++parts;
        if (j == s.size())
            break;
        if (s[j] != '.')
            return false;
        i = j + 1;
    }
    return parts == 4;
}

// Six pairs of hex digits and five colons make 17 characters, with a colon wherever i % 3 is 2.
// Upper and lower case both pass.
bool isMac(const std::string& s)
{
    if (s.size() != 17)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// Takes the matrix by rows and tests that each row has length 1 and is perpendicular to the
// others. The tolerance is tight: a 45 degree turn written with 0.707 gives 0.999698 for a row's
// squared length and is refused, so files need about seven digits.
bool isRotation(const double* R)
{
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double d = 0;
            for (int k = 0; k < 3; ++k)
                d += R[a * 3 + k] * R[b * 3 + k];
            if (std::fabs(d - (a == b ? 1.0 : 0.0)) > 1e-6)
                return false;
        }
    // A mirror such as diag(1, 1, -1) also has orthonormal rows; only its determinant of -1 tells
    // it from a rotation.
    const double det =
        R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) + R[2] * (R[3] * R[7] - R[4] * R[6]);
    return det > 0;
}

// Reads one camera over the presets of its family. The order matters in several places: the family
// comes before everything else, the image before the focal lengths, and the frame rate before the
// clock.
void readCamera(Fields f, KL_SimCamera& cam)
{
    f.only({"name",
            "family",
            "address",
            "serial",
            "mac",
            "firmware",
            "position",
            "lookingDown",
            "rotation",
            "image",
            "focal",
            "intrinsics",
            "lens",
            "frameRate",
            "clock",
            "depthBias",
            "noise",
            "gain",
            "minAmplitude",
            "saturation",
            "range",
            "maxIncidence",
            "illuminationFalloff",
            "supersampling"});
    f.require("family");
    f.require("position");
    std::string family;
    f.string("family", family);
    if (f.ok() && family != "sick" && family != "ifm")
        f.fail(f.at("family"), "expected \"sick\" or \"ifm\"");
    if (!f.ok())
        return;
    // Replaces the whole camera with the family's presets, so any field read before this line
    // would be lost. Fields absent from the file keep these values.
    cam = KL_SimCamera::ofFamily(family == "sick" ? KL_SimFamily::Sick : KL_SimFamily::Ifm);
    f.string("name", cam.name);
    f.string("address", cam.address);
    if (f.ok() && f.has("address") && !isIpv4(cam.address))
        f.fail(f.at("address"), "expected an IPv4 address such as 127.0.0.11");
    f.string("serial", cam.serial);
    f.string("mac", cam.mac);
    if (f.ok() && f.has("mac") && !isMac(cam.mac))
        f.fail(f.at("mac"), "expected a MAC address such as 00:06:77:12:34:56");
    f.string("firmware", cam.firmware);

    // Read as doubles because numbers() handles nothing else; the whole-number test below refuses
    // 640.5 but accepts 640.0. setImage() is given the focal length in force so far, and the
    // fields read after it have the last word.
    double image[2] = {double(cam.width), double(cam.height)};
    if (f.numbers("image", image, 2, 2, 8, 4096) == 2) {
        if (image[0] != std::floor(image[0]) || image[1] != std::floor(image[1]))
            f.fail(f.at("image"), "expected whole numbers of pixels");
        cam.setImage(static_cast<int>(image[0]), static_cast<int>(image[1]), cam.fx);
    }
    // 0 marks "not given". The smallest accepted value is 0.001, so a focal length that was read
    // is always above 0.
    double focal = 0;
    f.number("focal", focal, 1e-3);
    if (focal > 0)
        cam.fx = cam.fy = focal;
    // Finer than focal and read after it: with focal 500 and an intrinsics object holding only fx
    // 510, fx ends at 510 and fy stays 500.
    if (f.has("intrinsics")) {
        Fields in = f.child("intrinsics");
        in.only({"fx", "fy", "cx", "cy"});
        in.number("fx", cam.fx, 1e-3);
        in.number("fy", cam.fy, 1e-3);
        in.number("cx", cam.cx);
        in.number("cy", cam.cy);
    }
    if (f.has("lens")) {
        Fields lens = f.child("lens");
        lens.only({"k1", "k2", "f2rc"});
        lens.number("k1", cam.k1, -1, 1);
        lens.number("k2", cam.k2, -1, 1);
        lens.number("f2rc", cam.f2rc, -100, 100);
    }

    double position[3] = {0, 0, 0};
    f.numbers("position", position, 3, 3);
    if (f.has("rotation") && f.has("lookingDown"))
        f.fail(f.at("rotation"), "expected either rotation or lookingDown, not both");
    // With a full matrix the position is copied to t as it stands. Otherwise setLookingDown() gets
    // the position and both angles, also when lookingDown is absent, in which case yaw and tilt
    // are 0.
    if (f.has("rotation")) {
        double R[9];
        if (f.numbers("rotation", R, 9, 9) == 9) {
            if (!isRotation(R))
                f.fail(f.at("rotation"), "expected a rotation matrix (9 numbers by rows, orthonormal, determinant 1)");
            std::copy(R, R + 9, cam.R);
        }
        std::copy(position, position + 3, cam.t);
    } else {
        double yaw = 0, tilt = 0;
        if (f.has("lookingDown")) {
            Fields down = f.child("lookingDown");
            down.only({"yaw", "tilt"});
            down.number("yaw", yaw);
            down.number("tilt", tilt, -89, 89);
        }
        cam.setLookingDown(position[0], position[1], position[2], yaw * KL_SimDegree, tilt * KL_SimDegree);
    }

    f.number("frameRate", cam.frameRate, 0.1, 1000);
    if (f.has("clock")) {
        Fields clock = f.child("clock");
        clock.only({"offsetMs", "jitterMs", "phaseMs"});
        clock.number("offsetMs", cam.clockOffsetMs);
        // At most half a frame period, which is why frameRate is read first: at 20 frames per
        // second the limit is 1000 / 40 = 25 ms.
        clock.number("jitterMs", cam.jitterMs, 0, 1000.0 / (2 * cam.frameRate));
        clock.number("phaseMs", cam.phaseMs);
    }
    f.number("depthBias", cam.depthBias, -1000, 1000);
    if (f.has("noise")) {
        Fields noise = f.child("noise");
        noise.only({"floor", "perMetre", "shot", "refAmplitude", "amplitude", "dropoutRate"});
        noise.number("floor", cam.noise.floorMm, 0, 1000);
        noise.number("perMetre", cam.noise.perMetre, 0, 1000);
        noise.number("shot", cam.noise.shotMm, 0, 1000);
        noise.number("refAmplitude", cam.noise.refAmplitude, 1e-3);
        noise.number("amplitude", cam.noise.amplitude, 0, 100);
        noise.number("dropoutRate", cam.noise.dropoutRate, 0, 1);
    }
    f.number("gain", cam.gain, 0);
    f.number("minAmplitude", cam.minAmplitude, 0);
    f.number("saturation", cam.saturation, 1);
    // Starts from the family's limits, but the file can only replace both together: an array of
    // one number is refused.
    double range[2] = {cam.minRange, cam.maxRange};
    if (f.numbers("range", range, 2, 2, 0) == 2) {
        if (range[0] >= range[1])
            f.fail(f.at("range"), "expected [nearest, farthest] with the nearest below the farthest");
        cam.minRange = range[0];
        cam.maxRange = range[1];
    }
    // Converted to degrees and back, so that the field's limits and any value given are in degrees
    // while a missing field keeps the preset.
    double incidence = cam.maxIncidence / KL_SimDegree;
    f.number("maxIncidence", incidence, 0, 90);
    cam.maxIncidence = incidence * KL_SimDegree;
    f.number("illuminationFalloff", cam.illuminationFalloff, 0, 10);
    f.integer("supersampling", cam.supersampling, 1, 16);
}

// The limit depends on m.retro, so that flag must be final before the call: 1 for an ordinary
// surface, 100000 for a retro one. A missing key keeps the reflectivity the caller put in m.
void readMaterial(Fields& f, const char* key, KL_SimMaterial& m)
{
    f.number(key, m.reflectivity, 0, m.retro ? 100000 : 1);
}

// A place: [x, y] or [x, y, z] (z defaults to def).
bool readPoint(Fields& f, const json& v, const std::string& where, double zDefault, KL_SimVec& out)
{
    // The third value is set beforehand and is overwritten only when the array has three numbers,
    // so [100, 200] with a default of 150 gives (100, 200, 150). On failure out is not touched.
    double p[3] = {0, 0, zDefault};
    if (f.readNumbers(v, where, p, 2, 3, -kInf, kInf) == 0)
        return false;
    out = KL_SimVec(p[0], p[1], p[2]);
    return true;
}

// Placement and timeline, common to every object but the floor.
void readPlacement(Fields& f, KL_SimObject& o)
{
    if (f.has("position"))
        readPoint(f, *f.get("position"), f.at("position"), 0.0, o.position);
    // Unlike most defaults here, these zeros are always written to the object: an angle absent
    // from the file becomes 0 whatever the object held before.
    double yaw = 0, tilt = 0, pitch = 0;
    f.number("yaw", yaw);
    f.number("tilt", tilt, -90, 90);
    f.number("pitch", pitch, -90, 90);
    o.yaw = yaw * KL_SimDegree;
    o.tilt = tilt * KL_SimDegree;
    o.pitch = pitch * KL_SimDegree;
    KL_SimTimeline& tl = o.timeline;
    f.number("appear", tl.appear);
    f.number("leave", tl.leave);
    f.number("start", tl.start);
    // Also compares a value from the file with the default of the other one, and equal times are
    // refused too.
    if (f.ok() && tl.leave <= tl.appear)
        f.fail(f.at("leave"), "expected a time after appear");
    if (const json* path = f.get("path")) {
        if (!path->is_array() || path->size() < 2) {
            f.fail(f.at("path"), "expected an array of at least 2 points [x, y] or [x, y, z]");
            return;
        }
        // Points without z take the object's own height, so position has to be read before the
        // path. With position [0, 0, 150], the path [[0, 0], [1000, 0]] stays at z 150.
        for (size_t i = 0; i < path->size() && f.ok(); ++i) {
            KL_SimVec p;
            if (readPoint(f, (*path)[i], f.at("path") + "[" + std::to_string(i) + "]", o.position.z, p))
                tl.path.push_back(p);
        }
        // Path and speed go together: a path needs a speed, and a speed without a path is refused
        // further down. A speed of 0 is accepted.
        f.require("speed");
    }
    double speed = 0;
    f.number("speed", speed, 0, 100);
    // The timeline holds a thousand times the file's number: 1.5 becomes 1500.
    tl.speed = speed * 1000.0;
    f.boolean("followPath", tl.followPath);
    if (f.ok() && f.has("speed") && tl.path.empty())
        f.fail(f.at("speed"), "given without a path");
}

// The members of an object of some type: the placement's and its own.
std::vector<const char*> placed(std::initializer_list<const char*> own)
{
    // These names must match what readPlacement() reads, plus type and name, which readObject()
    // reads itself. A placement field added there but not here would be refused as unknown. The
    // list keeps bare pointers, so callers pass string literals.
    std::vector<const char*> all = {"type",   "name",  "position", "yaw",  "tilt",  "pitch",
                                    "appear", "leave", "start",    "path", "speed", "followPath"};
    all.insert(all.end(), own);
    return all;
}

// Reads one object by its type. A floor is written straight into the scene and flagged by isFloor,
// and the object returned with it is empty and not to be added. The other types come back as an
// object that the caller adds, once it has checked that no error was set.
KL_SimObject readObject(Fields f, KL_SimScene& scene, bool& isFloor)
{
    KL_SimObject o;
    isFloor = false;
    f.require("type");
    std::string type;
    f.string("type", type);
    if (!f.ok())
        return o;
    if (type == "floor") {
        f.only({"type", "reflectivity", "height"});
        isFloor = true;
        readMaterial(f, "reflectivity", scene.floorMaterial);
        f.number("height", scene.floorHeight);
        return o;
    }
    if (type == "box") {
        f.only(placed({"size", "reflectivity", "retro"}));
        f.require("size");
        double size[3] = {0, 0, 0};
        f.numbers("size", size, 3, 3, 1);
        // The default reflectivity of a box, used when the file gives none. retro is read next
        // because it decides the range of the reflectivity.
        KL_SimMaterial m{0.6, false};
        f.boolean("retro", m.retro);
        readMaterial(f, "reflectivity", m);
        o = KL_SimMakeBox(size[0], size[1], size[2], m);
    } else if (type == "disc") {
        f.only(placed({"diameter", "reflectivity", "retro"}));
        f.require("diameter");
        double diameter = 0;
        f.number("diameter", diameter, 1);
        KL_SimMaterial m{300.0, true};
        f.boolean("retro", m.retro);
        readMaterial(f, "reflectivity", m);
        o.kind = "disc";
        KL_SimPart part;
        part.kind = KL_SimPart::Disc;
        // A part holds half extents, so a diameter of 80 gives 40 by 40 with no thickness.
        part.half = KL_SimVec(diameter / 2, diameter / 2, 0);
        part.material = m;
        o.parts.push_back(part);
    } else if (type == "pallet") {
        f.only(placed({"size", "height", "deckBoards", "boardThickness", "reflectivity", "load"}));
        KL_SimPalletSpec s;
        double size[2] = {s.length, s.width};
        // The spec's own length and width stay unless both numbers were read.
        if (f.numbers("size", size, 2, 2, 100, 5000) == 2) {
            s.length = size[0];
            s.width = size[1];
        }
        f.number("height", s.height, 50, 1000);
        f.integer("deckBoards", s.deckBoards, 1, 20);
        f.number("boardThickness", s.boardThickness, 5, 100);
        // Each value can be within its own range and still not fit the other: height 60 with
        // boards of 20 gives 60 >= 60 and is refused, while boards of 19 pass with 57. The spec's
        // default stands in for whichever is missing.
        if (f.ok() && 3 * s.boardThickness >= s.height)
            f.fail(f.at("boardThickness"), "expected less than a third of the pallet's height");
        readMaterial(f, "reflectivity", s.wood);
        if (f.has("load")) {
            Fields load = f.child("load");
            load.only({"size", "offset", "reflectivity"});
            load.require("size");
            load.numbers("size", s.loadSize, 3, 3, 1);
            load.numbers("offset", s.loadOffset, 2, 2);
            readMaterial(load, "reflectivity", s.load);
        }
        o = KL_SimMakePallet(s);
    } else if (type == "forklift") {
        f.only(placed({"bladeHeight", "bladeLength", "bladeWidth", "bladeThickness", "bladeSpacing", "bladeIncline",
                       "carriageWidth", "reflectivity", "markers", "truck", "load"}));
        // Starts from the spec's defaults, which the file overrides field by field. The nested
        // objects are optional, and what they leave out keeps its default too. The forklift is
        // made only once the spec is complete.
        KL_SimForkliftSpec s;
        f.number("bladeHeight", s.bladeHeight, 0, 3000);
        f.number("bladeLength", s.bladeLength, 100, 3000);
        f.number("bladeWidth", s.bladeWidth, 20, 400);
        f.number("bladeThickness", s.bladeThickness, 10, 200);
        f.number("bladeSpacing", s.bladeSpacing, 100, 2500);
        double incline = 0;
        f.number("bladeIncline", incline, -15, 15);
        s.bladeIncline = incline * KL_SimDegree;
        f.number("carriageWidth", s.carriageWidth, 200, 3000);
        readMaterial(f, "reflectivity", s.steel);
        if (f.has("markers")) {
            Fields m = f.child("markers");
            m.only({"distance", "height", "setback", "diameters", "reflectivity"});
            m.number("distance", s.markerDistance, 100, 3000);
            m.number("height", s.markerHeight, 0, 3000);
            m.number("setback", s.markerSetback, -1000, 1000);
            m.numbers("diameters", s.markerDiameters, 2, 2, 5, 300);
            readMaterial(m, "reflectivity", s.marker);
        }
        if (f.has("truck")) {
            Fields t = f.child("truck");
            t.only({"length", "width", "height", "reflectivity"});
            t.number("length", s.truckLength, 100, 10000);
            t.number("width", s.truckWidth, 100, 5000);
            t.number("height", s.truckHeight, 100, 5000);
            readMaterial(t, "reflectivity", s.body);
        }
        if (f.has("load")) {
            // A load that is present must state its size; its other fields are optional.
            Fields load = f.child("load");
            load.only({"size", "setback", "pallet", "reflectivity"});
            load.require("size");
            load.numbers("size", s.loadSize, 3, 3, 1);
            load.number("setback", s.loadSetback, -500, 3000);
            load.boolean("pallet", s.loadOnPallet);
            readMaterial(load, "reflectivity", s.load);
        }
        o = KL_SimMakeForklift(s);
    } else if (type == "checkerboard") {
        f.only(placed({"blocks", "size", "thickness", "margin", "inverted", "light", "dark"}));
        KL_SimCheckerboard b;
        // Goes through doubles like the image size of a camera. The range of 2 to 50 keeps the
        // casts to int within bounds.
        double blocks[2] = {double(b.m_blocksWidth), double(b.m_blocksHeight)};
        if (f.numbers("blocks", blocks, 2, 2, 2, 50) == 2) {
            if (blocks[0] != std::floor(blocks[0]) || blocks[1] != std::floor(blocks[1]))
                f.fail(f.at("blocks"), "expected whole numbers of squares");
            b.m_blocksWidth = static_cast<int>(blocks[0]);
            b.m_blocksHeight = static_cast<int>(blocks[1]);
        }
        double size[2] = {b.m_widthMM, b.m_heightMM};
        if (f.numbers("size", size, 2, 2, 10, 10000) == 2) {
            b.m_widthMM = static_cast<float>(size[0]);
            b.m_heightMM = static_cast<float>(size[1]);
        }
        // The board stores floats while the readers fill doubles, so the values are taken out,
        // read over and put back; a missing field returns to its default.
        double thickness = b.m_thicknessMM, margin = b.m_marginMM;
        f.number("thickness", thickness, 0, 200);
        f.number("margin", margin, 0, 1000);
        b.m_thicknessMM = static_cast<float>(thickness);
        b.m_marginMM = static_cast<float>(margin);
        f.boolean("inverted", b.m_inverted);
        KL_SimMaterial light{0.85, false}, dark{0.06, false};
        readMaterial(f, "light", light);
        readMaterial(f, "dark", dark);
        o = KL_SimMakeCheckerboard(b, light, dark);
    } else {
        f.fail(f.at("type"), "expected \"floor\", \"box\", \"disc\", \"pallet\", \"forklift\" or \"checkerboard\"");
        return o;
    }
    // The name replaces the kind set while the object was made; without one that kind remains.
    f.string("name", o.kind);
    // Placement comes after the object is made, because each branch assigns or fills o and a later
    // assignment would wipe the position and timeline.
    readPlacement(f, o);
    if (type == "checkerboard") {
        // The pattern's own record follows the placement (its corners are the truth).
        o.board.m_centerX = o.position.x;
        o.board.m_centerY = o.position.y;
        o.board.m_yaw = o.yaw;
    }
    return o;
}

bool readScene(const json& doc, KL_SimRig& out, std::string& error)
{
    Fields top(&doc, "", error);
    top.only({"seed", "epochMs", "cameras", "objects"});
    top.require("cameras");
    KL_SimRig rig;
    // Off until a floor object turns it on, so a file without one has no floor. The same flag
    // reveals a second floor in the loop below.
    rig.scene.floor = false;
    uint64_t seed = rig.seed;
    top.unsignedInteger("seed", seed);
    // Read in 64 bits so that a seed too large can be seen: cast straight to 32 bits, 4294967296
    // would silently become 0.
    if (top.ok() && seed > 0xffffffffULL)
        top.fail("seed", "expected a whole number below 4294967296");
    rig.seed = static_cast<uint32_t>(seed);
    top.unsignedInteger("epochMs", rig.epochMs);
    if (const json* cams = top.get("cameras")) {
        if (!cams->is_array() || cams->empty())
            top.fail("cameras", "expected an array of at least one camera");
        // top.ok() looks at the error shared with the readers inside, so the loop ends after the
        // first camera that fails.
        for (size_t i = 0; top.ok() && i < cams->size(); ++i) {
            KL_SimCamera cam;
            readCamera(Fields(&(*cams)[i], "cameras[" + std::to_string(i) + "]", error), cam);
            rig.cameras.push_back(cam);
        }
    }
    if (const json* objects = top.get("objects")) {
        if (!objects->is_array())
            top.fail("objects", "expected an array of objects");
        for (size_t i = 0; top.ok() && i < objects->size(); ++i) {
            const std::string where = "objects[" + std::to_string(i) + "]";
            bool isFloor = false;
            KL_SimObject o = readObject(Fields(&(*objects)[i], where, error), rig.scene, isFloor);
            // By now the second floor has already overwritten the first one's material and height;
            // that does no harm because the error makes the whole rig be dropped.
            if (isFloor && rig.scene.floor)
                top.fail(where, "a second floor (expected one at most)");
            if (isFloor)
                rig.scene.floor = true;
            else if (top.ok())
                rig.scene.add(std::move(o));
        }
    }
    if (!top.ok())
        return false;
    out = std::move(rig);
    return true;
}

}  // namespace

bool KL_ParseSimScene(const std::string& content, KL_SimRig& rig, std::string& error)
{
    // Needed before any reading: Fields takes a non-empty text as a failure, so one left from an
    // earlier call would make every read idle and the result false.
    error.clear();
    json doc;
    try {
        doc = json::parse(content);
    } catch (const std::exception& e) {
        // The parser's message names the line and column where it stopped.
        std::string what = e.what();
        // Drops the library's bracketed tag: "[json.exception.parse_error.101] parse error at ..."
        // is shown from "parse error" on. Without the "] " the message is kept whole.
        const size_t pos = what.find("] ");
        error = "not a JSON document: " + (pos == std::string::npos ? what : what.substr(pos + 2));
        return false;
    }
    return readScene(doc, rig, error);
}

bool KL_LoadSimScene(const std::string& path, KL_SimRig& rig, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    // The whole file is taken into memory. An empty one passes this point and is refused by the
    // parser as not being JSON.
    std::ostringstream content;
    content << in.rdbuf();
    if (!KL_ParseSimScene(content.str(), rig, error)) {
        // Puts the file's name before the path within it, as in "scene.json: cameras[0].family:
        // missing".
        error = path + ": " + error;
        return false;
    }
    return true;
}
