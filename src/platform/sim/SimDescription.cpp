// Turns a world description (the README) into a world state: checks every key and type,
// fills the defaults, names the disks and APFS containers, and hands out registry IDs.

#include <csignal>
#include <limits>
#include <set>

#include "model/BsdName.h"
#include "platform/sim/SimWorld.h"

namespace tarnwell::sim {

using nlohmann::json;

namespace {

// Builds a simulated world's State from its JSON description, throwing WorldError with the path of
// the offending key at the first thing it cannot accept. A Fields reader wraps each object, and
// the parse functions nest as the JSON does, from disk to partition to APFS volume, passing the
// path down. Names and IDs that depend on the rest of the world come after parsing: stores carry
// the container name "?" and unpinned IDs are 0 until the disks are in the state. Faults come
// last, because they refer to finished disks. diskFromDescription repeats these steps for one disk
// against an existing state.
constexpr std::uint64_t kFirstRegistryID = 0x100001000;  // above 32 bits, like the real ones
constexpr std::int64_t kMiB = 1048576;
// Both GPT margins are fixed byte counts, 40 sectors of 512 bytes each, and do not change with a
// disk's sectorBytes.
constexpr std::int64_t kGptFront = 20480;  // the protective MBR and primary GPT before s1
constexpr std::int64_t kGptBack = 20480;   // the backup GPT after the last partition

// Reads one JSON object of a description, remembering which keys were read so that unknown
// (misspelt) keys are refused with their path.
class Fields {
public:
    // Only a reference to the object is kept, so the JSON must outlive the reader. The path is the
    // prefix for error messages and is empty at the top level.
    Fields(const json& object, std::string path) : object_(object), path_(std::move(path))
    {
        if (!object_.is_object()) {
            throw WorldError(where() + "expected an object");
        }
    }

    // Asking for a key marks it as known even when it is absent, so an optional key must be asked
    // for on every path where it is allowed. A missing key gives nullptr, but a JSON null gives a
    // pointer to that null, which callers must handle themselves.
    const json* get(const std::string& key)
    {
        known_.insert(key);
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    // With the path "disks[2]" the key "bus" becomes "disks[2].bus"; with an empty path it stays
    // "bus".
    std::string pathOf(const std::string& key) const
    {
        return path_.empty() ? key : path_ + "." + key;
    }

    std::string text(const std::string& key, const std::string& fallback)
    {
        const json* v = get(key);
        if (v == nullptr) {
            return fallback;
        }
        if (!v->is_string()) {
            throw WorldError(pathOf(key) + ": expected a text");
        }
        return v->get<std::string>();
    }

    bool flag(const std::string& key, bool fallback)
    {
        const json* v = get(key);
        if (v == nullptr) {
            return fallback;
        }
        if (!v->is_boolean()) {
            throw WorldError(pathOf(key) + ": expected true or false");
        }
        return v->get<bool>();
    }

    // The JSON library stores a parsed non-negative number as unsigned and a negative one as
    // signed, so the two kinds are tested apart. A number with a fraction or exponent, such as
    // 1.0, is a float there and is refused.
    std::optional<std::int64_t> integer(const std::string& key)
    {
        const json* v = get(key);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (v->is_number_unsigned() &&
            v->get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return v->get<std::int64_t>();
        }
        // is_number_integer() is also true for unsigned values. Without the second test, an
        // unsigned value above the signed maximum, refused just before, would come through here as
        // a negative number.
        if (v->is_number_integer() && !v->is_number_unsigned()) {
            return v->get<std::int64_t>();
        }
        throw WorldError(pathOf(key) + ": expected a whole number");
    }

    // The fallback goes through the same check as a given value.
    std::int64_t nonNegative(const std::string& key, std::int64_t fallback)
    {
        const std::int64_t value = integer(key).value_or(fallback);
        if (value < 0) {
            throw WorldError(pathOf(key) + ": must not be negative");
        }
        return value;
    }

    // Covers the full 64-bit range, which registry IDs may use. The callers here turn an absent ID
    // into 0, so an explicit 0 also means "not pinned" and gets an ID later.
    std::optional<std::uint64_t> unsignedInteger(const std::string& key)
    {
        const json* v = get(key);
        if (v == nullptr) {
            return std::nullopt;
        }
        if (!v->is_number_unsigned()) {
            throw WorldError(pathOf(key) + ": expected a whole number of at least 0");
        }
        return v->get<std::uint64_t>();
    }

    // An object of raw keys merged into a tool answer.
    json rawKeys(const std::string& key)
    {
        const json* v = get(key);
        if (v == nullptr) {
            return json::object();
        }
        if (!v->is_object()) {
            throw WorldError(pathOf(key) + ": expected an object of keys");
        }
        return *v;
    }

    // An absent list gives nullptr, which lets callers tell it from an empty one; a JSON null is
    // refused, as it is not a list.
    const json* array(const std::string& key)
    {
        const json* v = get(key);
        if (v != nullptr && !v->is_array()) {
            throw WorldError(pathOf(key) + ": expected a list");
        }
        return v;
    }

    // Must run after the last key has been read, since any key not asked for by then counts as
    // unknown. This also refuses keys that are valid elsewhere but have no meaning in the branch
    // taken, such as "nth" on an event that fires after a number of reads.
    void done() const
    {
        for (const auto& [key, value] : object_.items()) {
            if (known_.count(key) == 0) {
                throw WorldError(pathOf(key) + ": unknown key");
            }
        }
    }

private:
    std::string where() const { return path_.empty() ? std::string() : path_ + ": "; }

    const json& object_;
    std::string path_;
    std::set<std::string> known_;
};

std::string indexed(const std::string& path, std::size_t i)
{
    return path + "[" + std::to_string(i) + "]";
}

// An absolute path inside a volume or world, without "." or ".." steps: it becomes a host path
// under the world directory, so it must not be able to leave it.
std::string safeAbsolutePath(const json& value, const std::string& path)
{
    if (!value.is_string()) {
        throw WorldError(path + ": expected a text");
    }
    const std::string text = value.get<std::string>();
    if (text.empty() || text.front() != '/') {
        throw WorldError(path + ": expected an absolute path beginning with /");
    }
    // Walks the steps between slashes, starting after the leading one. For "/a/../b" the steps are
    // "a" and then "..", which throws. Names that merely contain dots, such as "a..b", pass
    // because whole steps are compared.
    std::size_t start = 1;
    while (start <= text.size()) {
        // The last step has no slash after it, so find() returns npos, which is capped to the
        // length of the text. The start then moves past the end and stops the loop; for "/" alone
        // the single step is empty.
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view step(text.data() + start, end - start);
        if (step == "." || step == "..") {
            throw WorldError(path + ": \".\" and \"..\" are not allowed in a path");
        }
        start = end + 1;
    }
    return text;
}

std::vector<std::string> textList(Fields& fields, const std::string& key)
{
    std::vector<std::string> out;
    const json* list = fields.array(key);
    if (list == nullptr) {
        return out;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (!(*list)[i].is_string()) {
            throw WorldError(indexed(fields.pathOf(key), i) + ": expected a text");
        }
        out.push_back((*list)[i].get<std::string>());
    }
    return out;
}

// The file-system keys shared by partitions, whole disks and APFS volumes.
FileSystemState readFileSystem(Fields& fields, const std::string& fsType, std::int64_t bytes,
                               std::int64_t sectorBytes, bool mountable)
{
    FileSystemState fs;
    fs.type = fsType;
    if (const json* name = fields.get("name")) {
        fs.name = nameFromJson(*name, fields.pathOf("name"));
    } else {
        // Without a file system the name is empty. rfind at position 0 is a prefix test, so FAT32
        // and FAT16 become "NO NAME", while exFAT, ext4 and the others become "Untitled".
        fs.name = fsType.empty() ? "" : fsType.rfind("FAT", 0) == 0 ? "NO NAME" : "Untitled";
    }
    fs.clusterBytes = fields.nonNegative(
        "clusterBytes", fsType.empty() ? 0 : defaultCluster(fsType, bytes, sectorBytes));
    // The default is mounted whenever there is something to mount. The check that follows can
    // therefore only fail on an explicit "mounted": true for an empty type or an APFS store.
    fs.mounted = fields.flag("mounted", !fsType.empty() && mountable);
    if (fs.mounted && (fsType.empty() || !mountable)) {
        throw WorldError(fields.pathOf("mounted") + ": only a file system can be mounted");
    }
    if (const json* mp = fields.get("mountPoint")) {
        fs.mountPoint = safeAbsolutePath(*mp, fields.pathOf("mountPoint"));
    }
    if (const json* files = fields.array("files")) {
        for (std::size_t i = 0; i < files->size(); ++i) {
            fs.files.push_back(safeAbsolutePath((*files)[i], indexed(fields.pathOf("files"), i)));
        }
    }
    return fs;
}

// An absent key and an explicit null both give the empty string, which readFileSystem and
// parsePartitions take to mean "no file system".
std::string fileSystemType(Fields& fields)
{
    const json* v = fields.get("fileSystem");
    if (v == nullptr || v->is_null()) {
        return {};
    }
    if (!v->is_string() || !fileSystemNames(v->get<std::string>())) {
        throw WorldError(fields.pathOf("fileSystem") +
                         ": expected \"FAT32\", \"FAT16\", \"exFAT\", \"NTFS\", \"ext4\", "
                         "\"Btrfs\", \"swap\", \"LUKS\", \"HFS+\", \"APFS\" or null");
    }
    return v->get<std::string>();
}

// A volume has no size of its own in the description, so the size of the whole store is used for
// its default cluster. Its BSD name stays empty until the container has been named.
ApfsVolume parseApfsVolume(const json& description, const std::string& path, const Disk& disk,
                           std::int64_t storeBytes)
{
    Fields f(description, path);
    ApfsVolume v;
    v.roles = textList(f, "roles");
    v.registryID = f.unsignedInteger("registryID").value_or(0);
    v.fs = readFileSystem(f, "APFS", storeBytes, disk.sectorBytes, true);
    v.info = f.rawKeys("info");
    f.done();
    return v;
}

// Lays the partitions out in list order, with a cursor that proposes the next offset. The disk
// must already have its name, size, sector size and scheme, since all four are used here.
// Partition names follow the list position: the second entry on disk4 is disk4s2.
std::vector<Partition> parsePartitions(const json& list, const std::string& path, const Disk& disk)
{
    if (!list.is_array()) {
        throw WorldError(path + ": expected a list");
    }
    std::vector<Partition> partitions;
    // Only GPT keeps space at the end of the disk. The other schemes let the last partition run to
    // the final byte and start the first one at 1 MiB.
    const std::int64_t end = disk.bytes - (disk.scheme == "GPT" ? kGptBack : 0);
    std::int64_t next = disk.scheme == "GPT" ? kGptFront : kMiB;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string here = indexed(path, i);
        Fields f(list[i], here);
        Partition p;
        p.bsd = disk.bsd + "s" + std::to_string(i + 1);
        p.registryID = f.unsignedInteger("registryID").value_or(0);
        p.offset = f.nonNegative("offset", next);
        const bool last = i + 1 == list.size();
        const std::optional<std::int64_t> bytes = f.integer("bytes");
        // An open size means "up to the end", which would leave no room for a following partition,
        // so only the last one may omit it.
        if (!bytes && !last) {
            throw WorldError(here + ".bytes: required for every partition but the last");
        }
        // On an MBR disk of 16008609792 bytes, a single partition without offset or size starts at
        // 1048576 and gets the remaining 16007561216 bytes. If the offset lies past the end, the
        // result is negative and is refused by the next check.
        p.bytes = bytes.value_or(end - p.offset);
        // The offset is compared first and the size then against what is left. Adding offset and
        // size instead could overflow with very large values from the description.
        if (p.bytes < 0 || p.offset > disk.bytes || p.bytes > disk.bytes - p.offset) {
            throw WorldError(here + ": the partition does not fit on the disk");
        }
        std::string fsType = fileSystemType(f);
        const json* apfs = f.array("apfsVolumes");
        // A list of volumes makes the partition a store even when it is empty or when "fileSystem"
        // is absent.
        const bool store = fsType == "APFS" || apfs != nullptr;
        if (store) {
            fsType.clear();  // the store itself carries no mountable file system
        }
        p.content = f.text("content", store ? "Apple_APFS" : contentFor(fsType, disk.scheme));
        // The second test tells an explicit empty "content", which is accepted, from a missing one
        // for which no default was found.
        if (p.content.empty() && f.get("content") == nullptr) {
            throw WorldError(here + ".content: required for a partition without a file system");
        }
        // For a store the type is empty and mounting is ruled out, so a "mounted": true belongs on
        // its volumes and is refused here.
        p.fs = readFileSystem(f, fsType, p.bytes, disk.sectorBytes, !store);
        if (store) {
            p.container = "?";  // named once every disk is known
            if (apfs != nullptr) {
                for (std::size_t k = 0; k < apfs->size(); ++k) {
                    p.apfsVolumes.push_back(parseApfsVolume(
                        (*apfs)[k], indexed(here + ".apfsVolumes", k), disk, p.bytes));
                }
            }
        }
        p.info = f.rawKeys("info");
        p.list = f.rawKeys("list");
        f.done();
        partitions.push_back(std::move(p));
        // Rounds the end of this partition up to a whole MiB. An EFI partition at 20480 with
        // 209715200 bytes ends at 209735680, so the next one starts at 210763776, which is 201
        // MiB. It reads from partitions.back() because p has been moved from.
        next = ((partitions.back().offset + partitions.back().bytes + kMiB - 1) / kMiB) * kMiB;
    }
    return partitions;
}

// Parses one disk completely except for what depends on other disks: container names stay "?" and
// unpinned registry IDs stay 0. Size, sector size and scheme are set before the partitions are
// read, because parsePartitions takes them from the unfinished disk.
Disk parseDisk(const json& description, const std::string& path, const std::string& bsd)
{
    Fields f(description, path);
    Disk d;
    f.get("bsd");  // read by the caller
    d.bsd = bsd;
    d.registryID = f.unsignedInteger("registryID").value_or(0);
    const std::optional<std::int64_t> bytes = f.integer("bytes");
    if (!bytes || *bytes < 0) {
        throw WorldError(f.pathOf("bytes") + ": required, a whole number of at least 0");
    }
    d.bytes = *bytes;
    d.sectorBytes = f.nonNegative("sectorBytes", 512);
    d.model = f.text("model", "Simulated Disk");
    d.bus = f.text("bus", "USB");
    d.internal = f.flag("internal", false);
    d.physical = f.flag("physical", true);
    d.writableMedia = f.flag("writableMedia", true);
    d.writable = f.flag("writable", true);
    // A null "smart" counts as absent, so d.smart keeps its initial value in both cases.
    if (const json* smart = f.get("smart"); smart != nullptr && !smart->is_null()) {
        if (!smart->is_object()) {
            throw WorldError(f.pathOf("smart") + ": expected an object");
        }
        d.smart = *smart;
    }
    const json* whole = f.get("wholeDisk");
    const json* parts = f.array("partitions");
    // Giving "wholeDisk" changes the default scheme to "none", so the scheme need not be spelled
    // out. An explicit partition scheme beside it is a contradiction and is refused below.
    d.scheme = f.text("scheme", whole != nullptr ? "none" : "MBR");
    if (d.scheme != "MBR" && d.scheme != "GPT" && d.scheme != "APM" && d.scheme != "none") {
        throw WorldError(f.pathOf("scheme") + ": expected \"MBR\", \"GPT\", \"APM\" or \"none\"");
    }
    if (whole != nullptr) {
        if (d.scheme != "none" || (parts != nullptr && !parts->empty())) {
            throw WorldError(f.pathOf("wholeDisk") +
                             ": a whole-disk file system needs scheme \"none\" and no partitions");
        }
        Fields w(*whole, f.pathOf("wholeDisk"));
        const std::string fsType = fileSystemType(w);
        // APFS is refused here because its volumes hang off a store partition, and a whole-disk
        // file system has no partitions.
        if (fsType.empty() || fsType == "APFS") {
            throw WorldError(w.pathOf("fileSystem") + ": a whole disk needs a file system");
        }
        d.wholeDisk = readFileSystem(w, fsType, d.bytes, d.sectorBytes, true);
        w.done();
    }
    if (parts != nullptr) {
        if (d.scheme == "none" && !parts->empty()) {
            throw WorldError(f.pathOf("partitions") + ": scheme \"none\" has no partitions");
        }
        d.partitions = parsePartitions(*parts, f.pathOf("partitions"), d);
    }
    if (const json* ranges = f.array("unreadable")) {
        for (std::size_t i = 0; i < ranges->size(); ++i) {
            Fields r((*ranges)[i], indexed(f.pathOf("unreadable"), i));
            ByteRange range{r.nonNegative("offset", 0), r.nonNegative("length", 0),
                            static_cast<int>(r.nonNegative("errno", 0))};
            // nonNegative() turned a missing offset into 0, so the key is looked up again to tell
            // that from an explicit 0. The length is compared with the space left after the
            // offset, which cannot overflow: on a disk of 4000787456 bytes, offset 2147483648 with
            // length 1048576 fits.
            if (r.get("offset") == nullptr || range.length < 1 || range.offset > d.bytes ||
                range.length > d.bytes - range.offset) {
                throw WorldError(indexed(f.pathOf("unreadable"), i) +
                                 ": needs an offset and a length of at least 1 inside the disk");
            }
            r.done();
            d.unreadable.push_back(range);
        }
    }
    if (const std::optional<std::int64_t> limit = f.integer("readLimit")) {
        if (*limit < 0) {
            throw WorldError(f.pathOf("readLimit") + ": must not be negative");
        }
        d.readLimit = *limit;
    }
    if (const std::optional<std::int64_t> delay = f.integer("readDelayMs")) {
        if (*delay < 0 || *delay > 10'000) {
            throw WorldError(f.pathOf("readDelayMs") + ": must be 0 to 10000");
        }
        d.readDelayMs = *delay;
    }
    if (const json* c = f.get("counterfeit")) {
        Fields cf(*c, f.pathOf("counterfeit"));
        const std::optional<std::int64_t> real = cf.integer("realBytes");
        const std::string past = cf.text("past", "wrap");
        const std::int64_t cache = cf.integer("cacheBytes").value_or(0);
        // The real size is required and must be strictly below the claimed one, as with 4294967296
        // real bytes on a drive of 64023257088.
        if (!real || *real < 1 || *real >= d.bytes) {
            throw WorldError(cf.pathOf("realBytes") +
                             ": needs the bytes the drive really stores, above 0 and below its size");
        }
        if (past != "wrap" && past != "drop" && past != "fail") {
            throw WorldError(cf.pathOf("past") + ": must be \"wrap\", \"drop\" or \"fail\"");
        }
        if (cache < 0 || cache > 268'435'456) {
            throw WorldError(cf.pathOf("cacheBytes") + ": must be 0 to 268435456");
        }
        cf.done();
        // The three behaviours are packed into two flags: "wrap" sets the first, "fail" the
        // second, and "drop" leaves both false.
        d.counterfeit = Counterfeit{*real, past == "wrap", past == "fail", cache};
    }
    d.info = f.rawKeys("info");
    d.list = f.rawKeys("list");
    f.done();
    return d;
}

// Disks and APFS containers share one set of numbers, so both are collected. An empty container
// means an ordinary partition and "?" a store not named yet; neither has a number.
std::set<int> usedNumbers(const State& state)
{
    std::set<int> used;
    for (const Disk& d : state.disks) {
        used.insert(diskNumber(d.bsd));
        for (const Partition& p : d.partitions) {
            if (!p.container.empty() && p.container != "?") {
                used.insert(diskNumber(p.container));
            }
        }
    }
    return used;
}

// With 0, 1, 4 and 5 in use and a start of 4, this gives 6.
int nextFreeNumber(const std::set<int>& used, int from)
{
    int n = from;
    while (used.count(n) != 0) {
        ++n;
    }
    return n;
}

}  // namespace

// The disk must already be an element of state.disks. The used numbers are collected again for
// each store, so the disk's own number and the containers just named count as taken; otherwise two
// stores on one disk would get the same name. With disk4 and disk5 holding one store each, the
// containers become disk6 and disk7. Containers that already have a name are left alone.
void nameNewContainers(State& state, Disk& disk)
{
    for (Partition& p : disk.partitions) {
        if (p.container != "?") {
            continue;
        }
        p.container = "disk" + std::to_string(nextFreeNumber(usedNumbers(state), 4));
        for (std::size_t k = 0; k < p.apfsVolumes.size(); ++k) {
            p.apfsVolumes[k].bsd = p.container + "s" + std::to_string(k + 1);
        }
    }
}

namespace {

// Call this before the disk joins the state, or its own pinned IDs would be found in use and
// reported as duplicates.
void checkPinnedIDs(const State& state, const Disk& disk, const std::string& path)
{
    std::set<std::uint64_t> used = registryIDsInUse(state);
    std::vector<std::uint64_t> pinned{disk.registryID};
    for (const Partition& p : disk.partitions) {
        pinned.push_back(p.registryID);
        for (const ApfsVolume& v : p.apfsVolumes) {
            pinned.push_back(v.registryID);
        }
    }
    for (const std::uint64_t id : pinned) {
        // The value 0 stands for "not pinned" and may occur many times. Inserting as the loop goes
        // catches a clash with another disk as well as a repeat within this one.
        if (id != 0 && !used.insert(id).second) {
            throw WorldError(path + ": registry ID " + std::to_string(id) + " is used twice");
        }
    }
}

// Runs twice over the disk: first to move the counter past its pinned IDs, then to fill in the
// zeros. With a single pass, a disk could get an ID below one pinned on its own partition.
void assignMissingIDs(State& state, Disk& disk)
{
    std::set<std::uint64_t> used = registryIDsInUse(state);
    // The counter moves past every pinned ID: a pinned ID is free again once its device goes
    // away, and handing it to the device that comes back (or to a drive taking its name) would
    // hide the change from every identity check.
    auto reserve = [&](std::uint64_t id) {
        // The largest 64-bit value is left out because adding 1 would wrap the counter to 0. Unset
        // IDs are below the counter and change nothing; a pinned 0x100002000 moves a counter at
        // 0x100001000 to 0x100002001.
        if (id >= state.nextRegistryID && id != std::numeric_limits<std::uint64_t>::max()) {
            state.nextRegistryID = id + 1;
        }
    };
    forEachRegistryID(disk, reserve);
    auto give = [&](std::uint64_t& id) {
        if (id == 0) {
            id = takeRegistryID(state, used);
            used.insert(id);
        }
    };
    forEachRegistryID(disk, give);
}

// The running system of a default world: an internal disk0 whose APFS container disk1 holds the
// system volume at "/" and its companions.
Disk defaultSystemDisk()
{
    // Integer literals written in C++ are stored as signed, so these numbers take the signed
    // branch of Fields::integer(). A "registryID" added here would need an unsigned literal, since
    // unsignedInteger() accepts nothing else.
    const json description = {
        {"bytes", 500107862016},
        {"model", "Internal SSD"},
        {"bus", "PCI-Express"},
        {"internal", true},
        {"smart", {{"status", "Verified"}}},
        {"scheme", "GPT"},
        {"partitions",
         json::array(
             {{{"content", "EFI"},
               {"offset", 20480},
               {"bytes", 209715200},
               {"fileSystem", "FAT32"},
               {"name", "EFI"},
               {"mounted", false}},
              {{"apfsVolumes",
                json::array(
                    {{{"name", "System"},
                      {"roles", {"System"}},
                      {"mountPoint", "/"},
                      {"info",
                       {{"BooterDeviceIdentifier", "disk1s2"},
                        {"RecoveryDeviceIdentifier", "disk1s3"}}}},
                     {{"name", "Preboot"},
                      {"roles", {"Preboot"}},
                      {"mountPoint", "/System/Volumes/Preboot"}},
                     {{"name", "Recovery"}, {"roles", {"Recovery"}}, {"mounted", false}},
                     {{"name", "VM"}, {"roles", {"VM"}}, {"mountPoint", "/System/Volumes/VM"}},
                     {{"name", "Data"},
                      {"roles", {"Data"}},
                      {"mountPoint", "/System/Volumes/Data"}}})}}})}};
    Disk disk = parseDisk(description, "system", "disk0");
    // Named here because nameNewContainers would start at disk4. The order of the volumes above
    // matters: Preboot is second and becomes disk1s2, Recovery third and disk1s3, which are the
    // names the System volume's info keys refer to.
    disk.partitions[1].container = "disk1";
    for (std::size_t k = 0; k < disk.partitions[1].apfsVolumes.size(); ++k) {
        disk.partitions[1].apfsVolumes[k].bsd = "disk1s" + std::to_string(k + 1);
    }
    return disk;
}

}  // namespace

// The steps depend on their order: all explicit disk names are collected before free numbers are
// given out, all disks are in the state before containers are named, and IDs are filled before
// faults are read.
State stateFromDescription(const json& description)
{
    Fields top(description, "");
    State state;
    state.nextRegistryID = kFirstRegistryID;
    state.authorization = top.text("authorization", "granted");
    if (state.authorization != "granted" && state.authorization != "cancelled" &&
        state.authorization != "denied" && state.authorization != "noAgent") {
        throw WorldError(
            "authorization: expected \"granted\", \"cancelled\", \"denied\" or \"noAgent\"");
    }
    state.readWithoutPrompt = top.flag("readWithoutPrompt", false);
    state.privileged = top.flag("privileged", true);
    if (const std::optional<std::int64_t> limit = top.integer("queryTimeLimitMs")) {
        if (*limit < 1 || *limit > std::numeric_limits<int>::max()) {
            throw WorldError("queryTimeLimitMs: expected a whole number of milliseconds, at least 1");
        }
        state.queryTimeLimitMs = static_cast<int>(*limit);
    }

    std::set<std::string> reserved;
    // A "system" object replaces the built-in internal disk altogether. In that case disk0 and
    // disk1 are not reserved and a described disk may use those names.
    if (const json* system = top.get("system")) {
        Fields s(*system, "system");
        state.customSystem = true;
        const json* root = s.get("root");
        if (root != nullptr && !root->is_null()) {
            if (!root->is_object()) {
                throw WorldError("system.root: expected an object of info keys or null");
            }
            state.systemRoot = *root;
        }
        state.systemPaths = s.rawKeys("paths");
        for (const auto& [path, answer] : state.systemPaths.items()) {
            if (!answer.is_object()) {
                throw WorldError("system.paths." + path + ": expected an object of info keys");
            }
        }
        s.done();
    } else {
        state.disks.push_back(defaultSystemDisk());
        // disk1 is the container of the built-in disk rather than a disk of its own, but its
        // number is just as taken.
        reserved = {"disk0", "disk1"};
    }

    const json* disks = top.array("disks");
    const json empty = json::array();
    const json& list = disks != nullptr ? *disks : empty;
    // Named disks first, so that the unnamed ones take the free numbers from 4 up.
    std::set<int> used;
    for (const std::string& name : reserved) {
        used.insert(diskNumber(name));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) {
            throw WorldError(indexed("disks", i) + ": expected an object");
        }
        if (const auto bsd = list[i].find("bsd"); bsd != list[i].end()) {
            if (!bsd->is_string() || !isWholeDiskName(bsd->get<std::string>())) {
                throw WorldError(indexed("disks", i) + ".bsd: expected a whole-disk name (disk4)");
            }
            // Numbers are compared in one set, so a name given twice is refused, and so is one
            // that belongs to the built-in system disk.
            if (!used.insert(diskNumber(bsd->get<std::string>())).second) {
                throw WorldError(indexed("disks", i) + ".bsd: " + bsd->get<std::string>() +
                                 " is already taken");
            }
        }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The first pass has already checked that a given "bsd" is a text with a valid name, so
        // only a missing key leads to the empty string here.
        std::string bsd = list[i].value("bsd", std::string());
        if (bsd.empty()) {
            // For an unnamed disk, one named disk4 and another unnamed one, the names become
            // disk5, disk4 and disk6.
            const int n = nextFreeNumber(used, 4);
            used.insert(n);
            bsd = "disk" + std::to_string(n);
        }
        Disk disk = parseDisk(list[i], indexed("disks", i), bsd);
        checkPinnedIDs(state, disk, indexed("disks", i));
        state.disks.push_back(std::move(disk));
    }
    // Waits until every disk is in the state; a container named earlier could take the number of a
    // disk further down the list.
    for (Disk& disk : state.disks) {
        nameNewContainers(state, disk);
    }
    for (Disk& disk : state.disks) {
        assignMissingIDs(state, disk);
    }

    if (const json* faults = top.array("faults")) {
        for (std::size_t i = 0; i < faults->size(); ++i) {
            try {
                // Faults are parsed with an empty path, so the index is put in front when an error
                // passes through, as in "faults[1]: errno: ...".
                state.faults.push_back(faultFromDescription((*faults)[i], state));
            } catch (const WorldError& e) {
                throw WorldError(indexed("faults", i) + ": " + e.what());
            }
        }
    }
    top.done();
    return state;
}

// Builds one disk for an existing world and returns it without adding it. A non-empty bsd wins
// over a "bsd" key in the description; otherwise that key is used, or else the next free number
// from 4. The only change to the caller's state is the registry ID counter, and none is made when
// the description is refused.
Disk diskFromDescription(const json& description, State& state, const std::string& bsd)
{
    std::string name = bsd;
    if (name.empty()) {
        const auto given = description.is_object() ? description.find("bsd") : description.end();
        if (description.is_object() && given != description.end()) {
            if (!given->is_string() || !isWholeDiskName(given->get<std::string>()) ||
                findDisk(state, given->get<std::string>()) != nullptr) {
                throw WorldError("bsd: expected a free whole-disk name");
            }
            name = given->get<std::string>();
        } else {
            name = "disk" + std::to_string(nextFreeNumber(usedNumbers(state), 4));
        }
    }
    Disk disk = parseDisk(description, "", name);
    // The disk being replaced keeps its name but not its IDs: check against the others only.
    State others = state;
    std::erase_if(others.disks, [&](const Disk& d) { return d.bsd == name; });
    checkPinnedIDs(others, disk, "disk");
    // Put into the copy first, because nameNewContainers and the ID functions look at the state's
    // disks. With the old disk removed, the numbers of its containers are free for the new one.
    others.disks.push_back(disk);
    nameNewContainers(others, others.disks.back());
    assignMissingIDs(others, others.disks.back());
    // Carried back so that IDs given out on the copy are not given out again to another device.
    state.nextRegistryID = others.nextRegistryID;
    return others.disks.back();
}

// The result is unfinished: stores still have the container "?" and unpinned IDs are 0, so it
// needs naming and numbering before use as part of a world.
std::vector<Partition> partitionsFromDescription(const json& partitions, const Disk& disk)
{
    return parsePartitions(partitions, "partitions", disk);
}

// Checks a fault completely while the world is being read, so that a mistake shows up then and not
// when the fault is due. The state is only read, and events are tried out on a copy of it.
Fault faultFromDescription(const json& description, const State& state)
{
    Fields f(description, "");
    Fault fault;
    const bool isTool = description.is_object() && description.contains("tool");
    const bool isEvent = description.is_object() && description.contains("event");
    const bool isRaw = description.is_object() && description.contains("rawOpen");
    if (int(isTool) + int(isEvent) + int(isRaw) != 1) {
        throw WorldError("a fault names exactly one of \"tool\", \"event\" or \"rawOpen\"");
    }
    // Called only where counting occurrences has a meaning. In the other branches "nth" and
    // "repeat" are never asked for, so f.done() refuses them.
    auto counted = [&] {
        const std::int64_t nth = f.integer("nth").value_or(1);
        if (nth < 1 || nth > std::numeric_limits<int>::max()) {
            throw WorldError("nth: expected a whole number of at least 1");
        }
        fault.nth = static_cast<int>(nth);
        fault.repeat = f.flag("repeat", false);
    };
    if (isTool) {
        fault.kind = FaultKind::tool;
        fault.tool = f.text("tool", "");
        if (fault.tool != "diskutil" && fault.tool != "newfs_msdos" &&
            fault.tool != "newfs_exfat") {
            throw WorldError("tool: expected \"diskutil\", \"newfs_msdos\" or \"newfs_exfat\"");
        }
        fault.verb = f.text("verb", "");
        counted();
        // A tool fault that gives nothing but the tool therefore carries exit status 1, the first
        // time it applies.
        const std::int64_t status = f.integer("status").value_or(1);
        if (status < 0 || status > 255) {
            throw WorldError("status: expected an exit status from 0 to 255");
        }
        fault.status = static_cast<int>(status);
        fault.out = f.text("stdout", "");
        fault.err = f.text("stderr", "");
        const std::int64_t sig = f.integer("signal").value_or(0);
        // The 0 in the set stands for "no signal" and is the default.
        static const std::set<std::int64_t> kSignals{0,       SIGHUP,  SIGINT, SIGQUIT,
                                                     SIGABRT, SIGKILL, SIGTERM};
        if (kSignals.count(sig) == 0) {
            throw WorldError("signal: expected 1, 2, 3, 6, 9 or 15");
        }
        fault.signal = static_cast<int>(sig);
        fault.hang = f.flag("hang", false);
        const std::int64_t delay = f.integer("delayMs").value_or(0);
        if (delay < 0 || delay > 600'000) {
            throw WorldError("delayMs: expected a whole number of milliseconds up to 600000");
        }
        fault.delayMs = static_cast<int>(delay);
        // A run that hangs or is only slowed gives no answer of its own.
        const bool answers = description.contains("status") || description.contains("signal") ||
                             description.contains("stdout") || description.contains("stderr");
        // Both "hang" and a positive delay exclude an answer and each other. A delay of 500 with
        // "status": 0 is refused, while a delay of 0 with a status is fine.
        if ((fault.hang || fault.delayMs > 0) && (answers || (fault.hang && fault.delayMs > 0))) {
            throw WorldError(
                "a fault that hangs or delays a run takes no status, signal, stdout, stderr or "
                "other of the two");
        }
    } else if (isEvent) {
        fault.kind = FaultKind::event;
        fault.event = f.text("event", "");
        if (fault.event != "unplug" && fault.event != "replug" && fault.event != "replace" &&
            fault.event != "repartition") {
            throw WorldError(
                "event: expected \"unplug\", \"replug\", \"replace\" or \"repartition\"");
        }
        fault.disk = f.text("disk", "");
        // The copy gives findDisk a state that may be changed and keeps the counter moves of a
        // trial replacement out of the real one. The disk pointer below points into this copy.
        State copy = state;
        Disk* disk = findDisk(copy, fault.disk);
        if (disk == nullptr) {
            throw WorldError("disk: no disk \"" + fault.disk + "\" in this world");
        }
        const std::optional<std::int64_t> runs = f.integer("afterToolRuns");
        const std::optional<std::int64_t> reads = f.integer("afterReads");
        const bool atStart = f.get("atToolStart") != nullptr;
        // Exactly one trigger must be given. Absent counts are read as 1 so that they pass the
        // range tests, and the upper limit protects the casts to int that follow.
        if (int(runs.has_value()) + int(reads.has_value()) + int(atStart) != 1 ||
            runs.value_or(1) < 1 || reads.value_or(1) < 1 ||
            runs.value_or(1) > std::numeric_limits<int>::max() ||
            reads.value_or(1) > std::numeric_limits<int>::max()) {
            throw WorldError(
                "exactly one of afterToolRuns or afterReads (at least 1) or atToolStart");
        }
        if (runs) {
            fault.afterToolRuns = static_cast<int>(*runs);
        } else if (reads) {
            fault.afterReads = static_cast<int>(*reads);
        } else {
            fault.atToolStart = f.text("atToolStart", "");
            static const std::set<std::string> kVerbs{
                "list",        "info",      "apfs",         "unmount",     "unmountDisk", "mount",
                "eraseVolume", "eraseDisk", "repairVolume", "newfs_msdos", "newfs_exfat"};
            if (kVerbs.count(fault.atToolStart) == 0) {
                throw WorldError(
                    "atToolStart: expected a diskutil verb (\"eraseVolume\", …) or "
                    "\"newfs_msdos\" or \"newfs_exfat\"");
            }
            counted();
        }
        if (fault.event == "replace") {
            const json* with = f.get("with");
            if (with == nullptr) {
                throw WorldError("with: a replacement drive is required");
            }
            try {
                // A trial run whose result is dropped: the fault keeps the raw JSON. Passing the
                // name of the disk being replaced keeps that disk's own IDs from counting as a
                // clash.
                diskFromDescription(*with, copy, fault.disk);
            } catch (const WorldError& e) {
                // Inner errors begin with a bare key, so the prefix turns "bytes: required" into
                // "with.bytes: required".
                throw WorldError(std::string("with.") + e.what());
            }
            fault.with = *with;
        }
        if (fault.event == "repartition") {
            const json* parts = f.get("partitions");
            if (parts == nullptr) {
                throw WorldError("partitions: the new partitions are required");
            }
            // Another trial, checked against the size and scheme of the disk as described; the raw
            // list is what the fault keeps.
            partitionsFromDescription(*parts, *disk);
            fault.partitions = *parts;
        }
    } else {
        fault.kind = FaultKind::rawOpen;
        fault.disk = f.text("rawOpen", "");
        // Only the form of the name is checked. Unlike an event, this kind of fault does not need
        // the disk to exist in the state.
        if (!validBSD(fault.disk, false)) {
            throw WorldError("rawOpen: expected a BSD name (disk4, disk4s1)");
        }
        // The fallback 0 lies outside the accepted range, which makes the key required without a
        // separate check.
        const std::int64_t error = f.integer("errno").value_or(0);
        if (error < 1 || error > 4095) {
            throw WorldError("errno: expected an error number such as 13");
        }
        fault.openError = static_cast<int>(error);
        counted();
    }
    f.done();
    return fault;
}

}  // namespace tarnwell::sim
