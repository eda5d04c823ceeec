/*
 * Turns a simulated world into JSON and back, finds devices in it by BSD name, and supplies the
 * facts that naming and numbering them need. toJson walks from the state to its disks, their
 * partitions and the APFS volumes inside; stateFromJson walks the same tree back, so a key changed
 * in one helper must change in its counterpart. Keys left out on writing stand for defaults the
 * reader restores. The lookups return pointers into the State they are given, so writing through
 * them changes that world.
 */
#include "platform/sim/SimState.h"

#include "model/BsdName.h"
#include "model/PlanRules.h"
#include "model/Text.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tarnwell::sim {

using nlohmann::json;

namespace {

// stateFromJson compares both values for equality, the format before the version. Raising the
// version therefore makes it refuse states written with the previous number, as there is no
// conversion step.
constexpr std::string_view kFormat = "tarnwell-sim-world";
constexpr int kVersion = 1;

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// A valid UTF-8 name is stored as a plain text, backslashes included. Otherwise the whole name
// goes into the "bytes" form, where printable ASCII stays readable and other bytes become escapes.
// Byte 0xE9, for example, has the high half 14 and the low half 9, which kHex turns into \xe9.
json nameToJson(const std::string& name)
{
    if (validUTF8(name)) {
        return name;
    }
    std::string escaped;
    for (const char c : name) {
        // Where char is signed, a byte such as 0x90 is negative: the test against 0x80 would miss
        // it, and the shift would give a negative index into kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            // Doubled so that a backslash already in the name, followed by x41 for instance, is
            // not read back as an escape for one byte.
            escaped += "\\\\";
        } else if (byte >= 0x80 || byte < 0x20) {
            escaped += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        } else {
            escaped += c;
        }
    }
    return json{{"bytes", escaped}};
}

// Reverses nameToJson. Escapes count only inside the "bytes" form; in a plain text a backslash is
// an ordinary character.
std::string nameFromJson(const json& value, const std::string& where)
{
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Throws on each call, so the code after a check that calls it can rely on the check having
    // passed.
    const auto fail = [&where] {
        throw WorldError(where + R"(: expected a text or {"bytes": "..."} with \xNN escapes)");
    };
    // The order matters: the object and key tests come before at("bytes"), so a wrong shape gives
    // the WorldError naming the place instead of a JSON library exception. The size test refuses
    // extra keys beside "bytes".
    if (!value.is_object() || value.size() != 1 || !value.contains("bytes") ||
        !value.at("bytes").is_string()) {
        fail();
    }
    const std::string& escaped = value.at("bytes").get_ref<const std::string&>();
    std::string name;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            // Characters other than a backslash are copied byte for byte, so multi-byte UTF-8
            // inside the "bytes" text survives.
            name += escaped[i];
        } else if (i + 1 < escaped.size() && escaped[i + 1] == '\\') {
            name += '\\';
            // Skips the second backslash; otherwise it would be taken for the start of another
            // escape.
            ++i;
        } else if (i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(escaped[i + 2])) != 0 &&
                   std::isxdigit(static_cast<unsigned char>(escaped[i + 3])) != 0) {
            // Both digits are already checked, so stoi cannot throw and the result lies between 0
            // and 255: "90" gives 144, stored as the single byte 0x90. A cut-off escape such as
            // \x9 at the end fails the length test and ends in fail().
            name += static_cast<char>(std::stoi(escaped.substr(i + 2, 2), nullptr, 16));
            // Together with the loop's own increment this passes the four characters of the
            // escape.
            i += 3;
        } else {
            // Reached for a lone backslash at the end, an unknown escape letter, or \x without two
            // hex digits.
            fail();
        }
    }
    return name;
}

namespace {

// Builds the flat object that partitions and APFS volumes extend with their own keys, so a key
// added here must not clash with theirs. An empty type is written as null; empty mount paths are
// left out.
json fsToJson(const FileSystemState& fs)
{
    json j = json::object();
    j["fileSystem"] = fs.type.empty() ? json(nullptr) : json(fs.type);
    j["name"] = nameToJson(fs.name);
    j["clusterBytes"] = fs.clusterBytes;
    j["mounted"] = fs.mounted;
    if (!fs.mountedAt.empty()) {
        j["mountedAt"] = fs.mountedAt;
    }
    if (!fs.mountPoint.empty()) {
        j["mountPoint"] = fs.mountPoint;
    }
    j["files"] = fs.files;
    return j;
}

// Keys read with at() are required, and a missing one throws a JSON exception that stateFromJson
// converts. The two mount paths come back empty when absent, matching what fsToJson leaves out.
FileSystemState fsFromJson(const json& j)
{
    FileSystemState fs;
    const json& type = j.at("fileSystem");
    fs.type = type.is_null() ? std::string() : type.get<std::string>();
    fs.name = nameFromJson(j.at("name"), "name");
    fs.clusterBytes = j.at("clusterBytes").get<std::int64_t>();
    fs.mounted = j.at("mounted").get<bool>();
    fs.mountedAt = j.value("mountedAt", std::string());
    fs.mountPoint = j.value("mountPoint", std::string());
    fs.files = j.at("files").get<std::vector<std::string>>();
    return fs;
}

// Adds the volume's keys to its file system's object instead of nesting them, which is why
// apfsFromJson can hand the same object to fsFromJson.
json apfsToJson(const ApfsVolume& v)
{
    json j = fsToJson(v.fs);
    j["bsd"] = v.bsd;
    j["registryID"] = v.registryID;
    j["roles"] = v.roles;
    j["info"] = v.info;
    return j;
}

ApfsVolume apfsFromJson(const json& j)
{
    ApfsVolume v;
    v.fs = fsFromJson(j);
    v.bsd = j.at("bsd").get<std::string>();
    v.registryID = j.at("registryID").get<std::uint64_t>();
    v.roles = j.at("roles").get<std::vector<std::string>>();
    v.info = j.at("info");
    return v;
}

// The container name decides whether the APFS part is written at all. A partition with an empty
// container must therefore hold no volumes, or they would be missing after a reload.
json partitionToJson(const Partition& p)
{
    json j = fsToJson(p.fs);
    j["bsd"] = p.bsd;
    j["registryID"] = p.registryID;
    j["content"] = p.content;
    j["offset"] = p.offset;
    j["bytes"] = p.bytes;
    if (!p.container.empty()) {
        j["container"] = p.container;
        j["containerRegistryID"] = p.containerRegistryID;
        json volumes = json::array();
        for (const ApfsVolume& v : p.apfsVolumes) {
            volumes.push_back(apfsToJson(v));
        }
        j["apfsVolumes"] = volumes;
    }
    j["info"] = p.info;
    j["list"] = p.list;
    return j;
}

Partition partitionFromJson(const json& j)
{
    Partition p;
    p.fs = fsFromJson(j);
    p.bsd = j.at("bsd").get<std::string>();
    p.registryID = j.at("registryID").get<std::uint64_t>();
    p.content = j.at("content").get<std::string>();
    p.offset = j.at("offset").get<std::int64_t>();
    p.bytes = j.at("bytes").get<std::int64_t>();
    p.container = j.value("container", std::string());
    // Once a container is named, its registry ID and volume list become required. Without one, the
    // defaults 0 and an empty list stay.
    if (!p.container.empty()) {
        p.containerRegistryID = j.at("containerRegistryID").get<std::uint64_t>();
        for (const json& v : j.at("apfsVolumes")) {
            p.apfsVolumes.push_back(apfsFromJson(v));
        }
    }
    p.info = j.at("info");
    p.list = j.at("list");
    return p;
}

// Optional members are written only when set, so that "absent" and "zero" stay apart: a readLimit
// of 0 is written, while an unset one leaves no key.
json diskToJson(const Disk& d)
{
    json j = json::object();
    j["bsd"] = d.bsd;
    j["registryID"] = d.registryID;
    j["attached"] = d.attached;
    j["bytes"] = d.bytes;
    j["sectorBytes"] = d.sectorBytes;
    j["model"] = d.model;
    j["bus"] = d.bus;
    j["internal"] = d.internal;
    j["physical"] = d.physical;
    j["writableMedia"] = d.writableMedia;
    j["writable"] = d.writable;
    j["smart"] = d.smart;
    j["scheme"] = d.scheme;
    json parts = json::array();
    for (const Partition& p : d.partitions) {
        parts.push_back(partitionToJson(p));
    }
    j["partitions"] = parts;
    if (d.wholeDisk) {
        j["wholeDisk"] = fsToJson(*d.wholeDisk);
    }
    json ranges = json::array();
    for (const ByteRange& r : d.unreadable) {
        json range = {{"offset", r.offset}, {"length", r.length}};
        // Left out when 0, which diskFromJson restores as 0, the value that selects the default
        // error.
        if (r.error != 0) {
            range["errno"] = r.error;
        }
        ranges.push_back(range);
    }
    j["unreadable"] = ranges;
    if (d.readLimit) {
        j["readLimit"] = *d.readLimit;
    }
    if (d.readDelayMs != 0) {
        j["readDelayMs"] = d.readDelayMs;
    }
    if (d.counterfeit) {
        // The two flags become one word, with wraps tested first: if both are set, "wrap" is
        // written and readsFail comes back false. "drop" stands for neither.
        j["counterfeit"] = {{"realBytes", d.counterfeit->realBytes},
                            {"past", d.counterfeit->wraps       ? "wrap"
                                     : d.counterfeit->readsFail ? "fail"
                                                                : "drop"}};
        if (d.counterfeit->cacheBytes > 0) {
            j["counterfeit"]["cacheBytes"] = d.counterfeit->cacheBytes;
        }
    }
    j["info"] = d.info;
    j["list"] = d.list;
    return j;
}

Disk diskFromJson(const json& j)
{
    Disk d;
    d.bsd = j.at("bsd").get<std::string>();
    d.registryID = j.at("registryID").get<std::uint64_t>();
    d.attached = j.at("attached").get<bool>();
    d.bytes = j.at("bytes").get<std::int64_t>();
    d.sectorBytes = j.at("sectorBytes").get<std::int64_t>();
    d.model = j.at("model").get<std::string>();
    d.bus = j.at("bus").get<std::string>();
    d.internal = j.at("internal").get<bool>();
    d.physical = j.at("physical").get<bool>();
    d.writableMedia = j.at("writableMedia").get<bool>();
    d.writable = j.at("writable").get<bool>();
    // The key must be present but may be null, since null itself carries meaning here.
    d.smart = j.at("smart");
    d.scheme = j.at("scheme").get<std::string>();
    for (const json& p : j.at("partitions")) {
        d.partitions.push_back(partitionFromJson(p));
    }
    if (j.contains("wholeDisk")) {
        d.wholeDisk = fsFromJson(j.at("wholeDisk"));
    }
    for (const json& r : j.at("unreadable")) {
        d.unreadable.push_back({r.at("offset").get<std::int64_t>(),
                                r.at("length").get<std::int64_t>(), r.value("errno", 0)});
    }
    if (j.contains("readLimit")) {
        d.readLimit = j.at("readLimit").get<std::int64_t>();
    }
    // value() returns the type of its default. A plain 0 would read the number as an int and could
    // cut off large values; the same holds for cacheBytes below.
    d.readDelayMs = j.value("readDelayMs", std::int64_t{0});
    if (j.contains("counterfeit")) {
        const json& c = j.at("counterfeit");
        const std::string past = c.at("past").get<std::string>();
        // "drop" matches neither comparison, so both flags come out false.
        d.counterfeit = Counterfeit{c.at("realBytes").get<std::int64_t>(), past == "wrap",
                                    past == "fail", c.value("cacheBytes", std::int64_t{0})};
    }
    d.info = j.at("info");
    d.list = j.at("list");
    return d;
}

// Serves both directions: faultJson looks up the text by kind, faultFromJson the kind by text. A
// new kind needs a row here, or it would be written without its "kind" key and could not be read
// back.
constexpr std::array<std::pair<FaultKind, std::string_view>, 3> kFaultKinds{{
    {FaultKind::tool, "tool"},
    {FaultKind::event, "event"},
    {FaultKind::rawOpen, "rawOpen"},
}};

// Writes only the members its kind uses, plus the three counting members. Values set in members of
// another kind are dropped and return as defaults.
json faultJson(const Fault& f)
{
    json j = json::object();
    for (const auto& [kind, text] : kFaultKinds) {
        if (kind == f.kind) {
            j["kind"] = text;
        }
    }
    switch (f.kind) {
        case FaultKind::tool:
            j["tool"] = f.tool;
            j["verb"] = f.verb;
            j["status"] = f.status;
            j["stdout"] = f.out;
            j["stderr"] = f.err;
            j["signal"] = f.signal;
            j["hang"] = f.hang;
            j["delayMs"] = f.delayMs;
            break;
        case FaultKind::event:
            j["event"] = f.event;
            j["disk"] = f.disk;
            // Both counts are optional, so a count of 0 is kept distinct from no count.
            if (f.afterToolRuns) {
                j["afterToolRuns"] = *f.afterToolRuns;
            }
            if (f.afterReads) {
                j["afterReads"] = *f.afterReads;
            }
            if (!f.atToolStart.empty()) {
                j["atToolStart"] = f.atToolStart;
            }
            j["with"] = f.with;
            j["partitions"] = f.partitions;
            break;
        case FaultKind::rawOpen:
            j["disk"] = f.disk;
            j["errno"] = f.openError;
            break;
    }
    // Saving the matches seen so far lets counting continue across a reload: with nth 3 and seen
    // 2, the next match is still the third.
    j["nth"] = f.nth;
    j["repeat"] = f.repeat;
    j["seen"] = f.seen;
    return j;
}

// The kind is settled first because it decides which further keys are required. For a tool fault,
// "hang" and "delayMs" may be missing and then mean no hang and no delay.
Fault faultFromJson(const json& j)
{
    Fault f;
    const std::string kind = j.at("kind").get<std::string>();
    const auto found = std::find_if(kFaultKinds.begin(), kFaultKinds.end(),
                                    [&](const auto& entry) { return entry.second == kind; });
    if (found == kFaultKinds.end()) {
        throw WorldError("unknown fault kind \"" + kind + "\"");
    }
    f.kind = found->first;
    switch (f.kind) {
        case FaultKind::tool:
            f.tool = j.at("tool").get<std::string>();
            f.verb = j.at("verb").get<std::string>();
            f.status = j.at("status").get<int>();
            f.out = j.at("stdout").get<std::string>();
            f.err = j.at("stderr").get<std::string>();
            f.signal = j.at("signal").get<int>();
            f.hang = j.value("hang", false);
            f.delayMs = j.value("delayMs", 0);
            break;
        case FaultKind::event:
            f.event = j.at("event").get<std::string>();
            f.disk = j.at("disk").get<std::string>();
            if (j.contains("afterToolRuns")) {
                f.afterToolRuns = j.at("afterToolRuns").get<int>();
            }
            if (j.contains("afterReads")) {
                f.afterReads = j.at("afterReads").get<int>();
            }
            if (j.contains("atToolStart")) {
                f.atToolStart = j.at("atToolStart").get<std::string>();
            }
            f.with = j.at("with");
            f.partitions = j.at("partitions");
            break;
        case FaultKind::rawOpen:
            f.disk = j.at("disk").get<std::string>();
            f.openError = j.at("errno").get<int>();
            break;
    }
    f.nth = j.at("nth").get<int>();
    f.repeat = j.at("repeat").get<bool>();
    f.seen = j.at("seen").get<int>();
    return f;
}

}  // namespace

// The inverse of stateFromJson. Disks and faults keep their order, which matters for disks because
// the lookups return the first match.
json toJson(const State& state)
{
    json j = json::object();
    j["format"] = kFormat;
    j["version"] = kVersion;
    j["authorization"] = state.authorization;
    j["privileged"] = state.privileged;
    if (state.readWithoutPrompt) {
        j["readWithoutPrompt"] = true;
    }
    if (state.queryTimeLimitMs) {
        j["queryTimeLimitMs"] = *state.queryTimeLimitMs;
    }
    // customSystem alone decides: when it is false, systemRoot and systemPaths are not written.
    // When it is true, an unset root is written as null and read back as unset.
    if (state.customSystem) {
        j["system"] = {{"root", state.systemRoot ? *state.systemRoot : json(nullptr)},
                       {"paths", state.systemPaths}};
    } else {
        j["system"] = nullptr;
    }
    j["nextRegistryID"] = state.nextRegistryID;
    json disks = json::array();
    for (const Disk& d : state.disks) {
        disks.push_back(diskToJson(d));
    }
    j["disks"] = disks;
    json faults = json::array();
    for (const Fault& f : state.faults) {
        faults.push_back(faultJson(f));
    }
    j["faults"] = faults;
    return j;
}

json toJson(const Fault& fault)
{
    return faultJson(fault);
}

// Returns a complete state or throws; a half-filled one never reaches the caller. JSON exceptions
// from the helpers, such as a missing key or wrong type, become WorldError here. A WorldError
// thrown inside is not a json::exception, so it passes the catch with its own message.
State stateFromJson(const json& j)
{
    try {
        // The object test comes first because value() throws on a non-object, which would report
        // "malformed" instead of "not a world state".
        if (!j.is_object() || j.value("format", std::string()) != kFormat) {
            throw WorldError("not a world state");
        }
        if (j.at("version").get<int>() != kVersion) {
            throw WorldError("unsupported world state version");
        }
        State s;
        s.authorization = j.at("authorization").get<std::string>();
        s.privileged = j.at("privileged").get<bool>();
        s.readWithoutPrompt = j.value("readWithoutPrompt", false);
        if (j.contains("queryTimeLimitMs")) {
            s.queryTimeLimitMs = j.at("queryTimeLimitMs").get<int>();
        }
        const json& system = j.at("system");
        // A null system leaves customSystem false, so the built-in system applies.
        if (!system.is_null()) {
            s.customSystem = true;
            const json& root = system.at("root");
            if (!root.is_null()) {
                s.systemRoot = root;
            }
            s.systemPaths = system.at("paths");
        }
        s.nextRegistryID = j.at("nextRegistryID").get<std::uint64_t>();
        for (const json& d : j.at("disks")) {
            s.disks.push_back(diskFromJson(d));
        }
        for (const json& f : j.at("faults")) {
            s.faults.push_back(faultFromJson(f));
        }
        return s;
    } catch (const json::exception& e) {
        throw WorldError(std::string("malformed world state: ") + e.what());
    }
}

// Follows the pointer that belongs to the kind, so that pointer must be set, as findDevice does; a
// default-constructed DeviceRef has none. A container has no struct of its own, so its name is
// taken from the partition that stores it.
std::string DeviceRef::bsd() const
{
    switch (kind) {
        case DeviceKind::wholeDisk:
            return disk->bsd;
        case DeviceKind::partition:
            return partition->bsd;
        case DeviceKind::container:
            return partition->container;
        case DeviceKind::apfsVolume:
            return apfs->bsd;
    }
    return {};
}

// Same rules as bsd(). The result can be 0 for a device that has no ID yet.
std::uint64_t DeviceRef::registryID() const
{
    switch (kind) {
        case DeviceKind::wholeDisk:
            return disk->registryID;
        case DeviceKind::partition:
            return partition->registryID;
        case DeviceKind::container:
            return partition->containerRegistryID;
        case DeviceKind::apfsVolume:
            return apfs->registryID;
    }
    return 0;
}

// Null for a container and for a whole disk without its own file system, so callers must check.
// For a partition the pointer is non-null even when it is unformatted; an empty type tells that.
FileSystemState* DeviceRef::fileSystem() const
{
    switch (kind) {
        case DeviceKind::wholeDisk:
            return disk->wholeDisk ? &*disk->wholeDisk : nullptr;
        case DeviceKind::partition:
            return &partition->fs;
        case DeviceKind::container:
            return nullptr;
        case DeviceKind::apfsVolume:
            return &apfs->fs;
    }
    return nullptr;
}

// Fills in the parents as well as the match. If disk4s1 stores container disk5, searching for
// "disk5s1" returns the volume together with partition disk4s1 and its disk. Unplugged drives are
// skipped, so their partitions and volumes are not found either.
std::optional<DeviceRef> findDevice(State& state, std::string_view bsd)
{
    for (Disk& disk : state.disks) {
        if (!disk.attached) {
            continue;
        }
        if (disk.bsd == bsd) {
            return DeviceRef{DeviceKind::wholeDisk, &disk, nullptr, nullptr};
        }
        for (Partition& p : disk.partitions) {
            if (p.bsd == bsd) {
                return DeviceRef{DeviceKind::partition, &disk, &p, nullptr};
            }
            // Without this skip, an empty search name would match the empty container of an
            // ordinary partition.
            if (p.container.empty()) {
                continue;
            }
            if (p.container == bsd) {
                return DeviceRef{DeviceKind::container, &disk, &p, nullptr};
            }
            for (ApfsVolume& v : p.apfsVolumes) {
                if (v.bsd == bsd) {
                    return DeviceRef{DeviceKind::apfsVolume, &disk, &p, &v};
                }
            }
        }
    }
    return std::nullopt;
}

// Compares whole-disk names only; a partition or container name gives null. Unlike findDevice it
// also returns unplugged drives, which an operation that plugs one back in needs.
Disk* findDisk(State& state, std::string_view bsd)
{
    for (Disk& disk : state.disks) {
        if (disk.bsd == bsd) {
            return &disk;
        }
    }
    return nullptr;
}

// Lists a whole-disk file system first, then each partition followed directly by its volumes.
// Unformatted partitions are included with an empty type, and so is the entry of a partition that
// stores a container; the container itself has none.
std::vector<MountedRef> fileSystems(State& state)
{
    std::vector<MountedRef> all;
    for (Disk& disk : state.disks) {
        if (!disk.attached) {
            continue;
        }
        if (disk.wholeDisk) {
            all.push_back({disk.bsd, &*disk.wholeDisk});
        }
        for (Partition& p : disk.partitions) {
            all.push_back({p.bsd, &p.fs});
            for (ApfsVolume& v : p.apfsVolumes) {
                all.push_back({v.bsd, &v.fs});
            }
        }
    }
    return all;
}

// The 4 is the length of "disk". The subtraction is unsigned and runs only after validBSD has
// accepted the name. disk123456789 leaves nine digits and passes; one digit more is refused.
bool isWholeDiskName(std::string_view name)
{
    // Disk numbers are counted as int: more than nine digits would not fit.
    return validBSD(name, true) && name.size() - 4 <= 9;
}

// Check the name with isWholeDiskName first. stoi stops at the first non-digit, so "disk4s1" would
// quietly give 4, and it throws when no digits follow or the number does not fit.
int diskNumber(std::string_view wholeDiskName)
{
    return std::stoi(std::string(wholeDiskName.substr(4)));
}

namespace {

// One table row. Rows can share a content type, as FAT32 and NTFS do under GPT, so a content type
// cannot be mapped back to one file system.
struct FileSystemFacts {
    std::string_view fsType;
    FileSystemNames names;
    std::string_view mbrContent;  // also APM
    std::string_view gptContent;
};

// The names are the ones Linux users know the file systems by, so that a simulated world shows
// what the Linux backend shows for the same drives.
constexpr std::array<FileSystemFacts, 10> kFileSystems{{
    {"FAT32", {"msdos", "FAT32", "FAT32"}, "Windows_FAT_32", "Microsoft Basic Data"},
    {"FAT16", {"msdos", "FAT16", "FAT16"}, "DOS_FAT_16", "Microsoft Basic Data"},
    {"exFAT", {"exfat", "exFAT", "exFAT"}, "Windows_NTFS", "Microsoft Basic Data"},
    {"NTFS", {"ntfs", "NTFS", "NTFS"}, "Windows_NTFS", "Microsoft Basic Data"},
    {"ext4", {"ext4", "ext4", "ext4"}, "Linux", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"Btrfs", {"btrfs", "Btrfs", "Btrfs"}, "Linux", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"swap", {"swap", "Linux swap", "Linux swap"}, "Linux_Swap", "Linux_Swap"},
    {"LUKS",
     {"crypto_LUKS", "Encrypted (LUKS)", "Encrypted (LUKS)"},
     "Linux",
     "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {"HFS+", {"hfs", "HFS+", "HFS+"}, "Apple_HFS", "Apple_HFS"},
    {"APFS", {"apfs", "APFS", "APFS"}, "Apple_APFS", "Apple_APFS"},
}};

// The match is exact, including case. An empty or unlisted type gives null, which both callers
// turn into an empty result.
const FileSystemFacts* factsOf(std::string_view fsType)
{
    for (const FileSystemFacts& f : kFileSystems) {
        if (f.fsType == fsType) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

// The returned views point at string literals, so they stay valid for the whole run.
std::optional<FileSystemNames> fileSystemNames(std::string_view fsType)
{
    const FileSystemFacts* facts = factsOf(fsType);
    if (facts == nullptr) {
        return std::nullopt;
    }
    return facts->names;
}

// Only "GPT" picks the GPT column; other schemes, "none" included, get the MBR one. exFAT is
// "Microsoft Basic Data" under GPT and "Windows_NTFS" under MBR. An unknown type gives an empty
// string.
std::string contentFor(std::string_view fsType, std::string_view scheme)
{
    const FileSystemFacts* facts = factsOf(fsType);
    if (facts == nullptr) {
        return {};
    }
    return std::string(scheme == "GPT" ? facts->gptContent : facts->mbrContent);
}

// The size in bytes matters only for FAT32 and exFAT. The rest, unknown types included, get 4096
// with 512-byte sectors and 8192 with 8192-byte ones, because a cluster cannot be smaller than a
// sector.
std::int64_t defaultCluster(std::string_view fsType, std::int64_t bytes, std::int64_t sectorBytes)
{
    if (fsType == "FAT32") {
        return recommendedCluster(FileSystem::fat32, bytes, sectorBytes);
    }
    if (fsType == "exFAT") {
        return recommendedCluster(FileSystem::exfat, bytes, sectorBytes);
    }
    return std::max<std::int64_t>(4096, sectorBytes);
}

std::string schemeContent(std::string_view scheme)
{
    if (scheme == "MBR") {
        return "FDisk_partition_scheme";
    }
    if (scheme == "GPT") {
        return "GUID_partition_scheme";
    }
    if (scheme == "APM") {
        return "Apple_partition_scheme";
    }
    return "";
}

// Gathers the IDs through forEachRegistryID, so a device kind added there is covered here too.
// Zeros are collected with the rest and removed once at the end: 0, 7, 0 leaves just 7.
std::set<std::uint64_t> registryIDsInUse(const State& state)
{
    std::set<std::uint64_t> used;
    for (const Disk& d : state.disks) {
        forEachRegistryID(d, [&](std::uint64_t id) { used.insert(id); });
    }
    used.erase(0);
    return used;
}

// With the counter at 5 and 5 and 6 in use, this returns 7 and leaves the counter at 8. Because
// the counter moves on, several calls can share one `used` set without adding the new IDs to it.
std::uint64_t takeRegistryID(State& state, const std::set<std::uint64_t>& used)
{
    std::uint64_t id = state.nextRegistryID;
    // Testing for 0 covers a fresh counter and also one that has wrapped around, since unsigned
    // overflow continues at 0.
    while (id == 0 || used.count(id) != 0) {
        ++id;
    }
    state.nextRegistryID = id + 1;
    return id;
}

}  // namespace tarnwell::sim
