// tarnwell-world: makes and changes simulated drive worlds (see the README).
//
//   tarnwell-world create DIR --preset demo
//   tarnwell-world create DIR --from FILE.json      (FILE "-" reads standard input)
//   tarnwell-world show DIR [--json]
//   tarnwell-world unplug DIR diskN
//   tarnwell-world replug DIR diskN
//   tarnwell-world fault DIR '<fault JSON>'

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/Text.h"
#include "platform/sim/SimWorld.h"

namespace {

using nlohmann::json;
using namespace tarnwell::sim;

// Carries out one command on a simulated drive world. main hands the arguments to run, which picks
// a form by argument count and keywords, gets a World from createWorld or World::open and passes
// it on to the simulator's functions, or to show, which loads the state and prints it. Failures
// travel up as exceptions to main, which prints them and returns 1; a command line that fits no
// form gets the usage text and 2.
constexpr const char* kUsage =
    "usage: tarnwell-world create DIR --preset demo\n"
    "       tarnwell-world create DIR --from FILE.json   (FILE - reads standard input)\n"
    "       tarnwell-world show DIR [--json]\n"
    "       tarnwell-world unplug DIR diskN\n"
    "       tarnwell-world replug DIR diskN\n"
    "       tarnwell-world fault DIR '<fault JSON>'\n";

// The two flags keep exceptions on, which the catch needs, and let comments through. The second
// parameter names the source in the message: a file name, "-" or "the fault".
json parseJson(const std::string& text, const std::string& what)
{
    try {
        // Comments are allowed: descriptions are written by hand.
        return json::parse(text, nullptr, true, true);
    } catch (const json::parse_error& e) {
        throw WorldError(what + " is not valid JSON: " + e.what());
    }
}

json readDescription(const std::string& file)
{
    // Empty input leaves this empty, and parseJson then refuses it as invalid JSON.
    std::stringstream text;
    if (file == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            throw WorldError("cannot read " + file);
        }
        text << in.rdbuf();
    }
    return parseJson(text.str(), file);
}

// Counts in units of 1000000 bytes and rounds down: 8000000000 gives "8000 MB", 1999999 gives "1
// MB" and 999999 gives "0 MB".
std::string mib(std::int64_t bytes)
{
    return std::to_string(bytes / 1000000) + " MB";
}

// Ends no line: show prints what comes before it and the newline after it.
void printFileSystem(const FileSystemState& fs)
{
    if (fs.type.empty()) {
        std::cout << "  (no file system)";
        return;
    }
    std::cout << "  " << fs.type << " \"" << tarnwell::escapeControls(tarnwell::lossyUTF8(fs.name))
              << "\" " << fs.clusterBytes << " B/cluster";
    if (fs.mounted) {
        std::cout << "  mounted at " << fs.mountedAt;
    }
}

void show(const World& world, bool asJson)
{
    const State state = world.load();
    if (asJson) {
        std::cout << toJson(state).dump(2) << "\n";
        return;
    }
    std::cout << "world " << world.dir().string() << "  authorization " << state.authorization
              << (state.privileged ? "" : "  (worker not privileged)") << "\n";
    for (const Disk& d : state.disks) {
        // Only departures from the ordinary are named, so an external, physical, writable disk
        // shows no flags. Either writable flag being false is enough for "read-only".
        std::cout << d.bsd << "  "
                  << (d.attached ? "id " + std::to_string(d.registryID) : std::string("unplugged"))
                  << "  " << d.model << "  " << mib(d.bytes) << "  " << d.scheme
                  << (d.internal ? "  internal" : "") << (d.physical ? "" : "  virtual")
                  << (d.writable && d.writableMedia ? "" : "  read-only") << "\n";
        if (d.wholeDisk) {
            std::cout << "  whole disk";
            printFileSystem(*d.wholeDisk);
            std::cout << "\n";
        }
        for (const Partition& p : d.partitions) {
            std::cout << "  " << p.bsd << "  id " << p.registryID << "  " << p.content << "  @"
                      << p.offset << " +" << p.bytes;
            printFileSystem(p.fs);
            std::cout << "\n";
            for (const ApfsVolume& v : p.apfsVolumes) {
                std::cout << "    " << v.bsd << " in " << p.container;
                printFileSystem(v.fs);
                std::cout << "\n";
            }
        }
    }
    if (!state.faults.empty()) {
        std::cout << "pending faults:\n";
        // Without an indent, dump keeps each fault on one line.
        for (const Fault& fault : state.faults) {
            std::cout << "  " << toJson(fault).dump() << "\n";
        }
    }
}

// Each form tests the size before it indexes, so a short command line is never read past its end,
// and a missing or extra argument falls through to the usage text.
int run(const std::vector<std::string>& a)
{
    if (a.size() == 4 && a[0] == "create" && a[2] == "--preset") {
        // Refused before createWorld is called, so a mistyped preset leaves no directory behind.
        if (a[3] != "demo") {
            throw WorldError("unknown preset \"" + a[3] + "\" (there is: demo)");
        }
        const World world = createWorld(a[1], demoDescription());
        std::cout << "made the demo world in " << world.dir().string() << "\n";
        return 0;
    }
    if (a.size() == 4 && a[0] == "create" && a[2] == "--from") {
        // The description is read and parsed before createWorld starts, so a bad file stops the
        // command before the directory is touched.
        const World world = createWorld(a[1], readDescription(a[3]));
        std::cout << "made a world in " << world.dir().string() << "\n";
        return 0;
    }
    if ((a.size() == 2 || (a.size() == 3 && a[2] == "--json")) && a[0] == "show") {
        // Three arguments can only mean that --json was given, as the condition above checked it.
        show(World::open(a[1]), a.size() == 3);
        return 0;
    }
    if (a.size() == 3 && (a[0] == "unplug" || a[0] == "replug")) {
        const World world = World::open(a[1]);
        if (a[0] == "unplug") {
            unplug(world, a[2]);
        } else {
            replug(world, a[2]);
        }
        return 0;
    }
    if (a.size() == 3 && a[0] == "fault") {
        // C++ leaves the order of these two arguments open: if both the world and the JSON are
        // bad, either error may be the one reported.
        addFault(World::open(a[1]), parseJson(a[2], "the fault"));
        return 0;
    }
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const WorldError& e) {
        std::cerr << "tarnwell-world: " << e.what() << "\n";
    } catch (const std::exception& e) {
        // Other standard exceptions, such as those of the filesystem or JSON library, end here
        // instead of terminating the program.
        std::cerr << "tarnwell-world: " << e.what() << "\n";
    }
    return 1;
}
