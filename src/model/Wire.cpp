/*
 * Turns plan, identity, result and event records into one compact JSON object each and back again,
 * and converts byte strings to and from Base64. On the way out, an encode overload builds an
 * ordered tree, through toJson or in place for an event, and dump makes text of it. On the way in,
 * parseObject builds a tree and the From functions look members up by key through member or
 * required, so the order of members does not matter there. Refused JSON ends in a WireError, while
 * refused Base64 gives an absent result. Writer and reader each spell the keys themselves, so the
 * two halves must change together.
 */
#include "model/Wire.h"

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tarnwell::wire {
namespace {

using Out = nlohmann::ordered_json;  // keeps members in the order they are added
using In = nlohmann::json;

// Single exit for refused input. Being noreturn, it lets the checkers below end in a call to it
// without a return value after it.
[[noreturn]] void unreadable(const std::string& why)
{
    throw WireError(why);
}

// ---- writing ----

std::string dump(const Out& value)
{
    // The library's default dump is strict about text and throws on a bad byte sequence. The catch
    // turns that into WireError, so callers have one exception type to handle.
    try {
        // Compact, UTF-8 kept as is; control characters are escaped, so no line feed can occur.
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        // Only text that is not valid UTF-8 gets here.
        throw WireError("text is not valid UTF-8");
    }
}

// The order of these assignments is the order of members in the text, since the tree keeps
// insertion order. Moving a line changes the encoded form, though not what the reader makes of it.
Out toJson(const DiskIdentity& v)
{
    Out j = Out::object();
    j["bsd"] = v.bsd;
    j["registryID"] = v.registryID;
    j["bytes"] = v.bytes;
    j["sectorBytes"] = v.sectorBytes;
    return j;
}

Out toJson(const VolumeIdentity& v)
{
    Out j = Out::object();
    j["bsd"] = v.bsd;
    j["registryID"] = v.registryID;
    j["bytes"] = v.bytes;
    j["offset"] = v.offset;
    return j;
}

Out toJson(const VolumeSnapshot& v)
{
    Out j = Out::object();
    j["id"] = v.id;
    // This tests presence, not value: a registry ID of 0 is still written. An absent one leaves no
    // key at all, and volumeSnapshotFrom then leaves the optional empty.
    if (v.registryID) {
        j["registryID"] = *v.registryID;
    }
    j["bytes"] = v.bytes;
    if (v.offset) {
        j["offset"] = *v.offset;
    }
    j["content"] = v.content;
    return j;
}

Out toJson(const UnreadableRange& v)
{
    Out j = Out::object();
    j["offset"] = v.offset;
    j["length"] = v.length;
    return j;
}

// Only the values the drive reported are written; "available" always is.
Out toJson(const SmartReading& v)
{
    Out j = Out::object();
    j["available"] = v.available;
    if (v.passed) {
        j["passed"] = *v.passed;
    }
    // Pairs each key with the address of its optional, so one loop writes them all in this order.
    // The pointers refer into v and are used only during this call. smartReadingFrom has a
    // matching table, and a new value needs a row in both.
    const std::pair<const char*, const std::optional<std::int64_t>*> values[] = {
        {"reallocated", &v.reallocated},       {"pending", &v.pending},
        {"uncorrectable", &v.uncorrectable},   {"powerOnHours", &v.powerOnHours},
        {"temperature", &v.temperature},       {"percentageUsed", &v.percentageUsed},
        {"availableSpare", &v.availableSpare},
    };
    for (const auto& [key, value] : values) {
        // The first star reaches the optional and tests whether it holds a value; the second takes
        // the number out. A reported count of 0 is therefore written, while an unreported one is
        // not.
        if (*value) {
            j[key] = **value;
        }
    }
    return j;
}

// Every member is optional, so a default result becomes an empty object. Each test asks whether a
// value is present, which keeps 0, false and empty lists distinct from absent ones.
Out toJson(const DiskResult& v)
{
    Out j = Out::object();
    if (v.fileSystem) {
        j["fileSystem"] = rawValue(*v.fileSystem);
    }
    if (v.usableBytes) {
        j["usableBytes"] = *v.usableBytes;
    }
    if (v.clusterBytes) {
        j["clusterBytes"] = *v.clusterBytes;
    }
    if (v.scheme) {
        j["scheme"] = rawValue(*v.scheme);
    }
    if (v.readableBytes) {
        j["readableBytes"] = *v.readableBytes;
    }
    if (v.unreadableBytes) {
        j["unreadableBytes"] = *v.unreadableBytes;
    }
    // An empty list that is present is written as [], an absent one not at all. resultFrom keeps
    // that difference, so "no ranges found" and "ranges not given" stay apart.
    if (v.ranges) {
        Out list = Out::array();
        for (const auto& range : *v.ranges) {
            list.push_back(toJson(range));
        }
        j["ranges"] = std::move(list);
    }
    if (v.notes) {
        j["notes"] = *v.notes;
    }
    // A time that is NaN or infinite is dropped. The JSON writer would put null in its place,
    // which the reader takes as absent anyway.
    if (v.scanSeconds && std::isfinite(*v.scanSeconds)) {
        j["scanSeconds"] = *v.scanSeconds;
    }
    if (v.smartBefore) {
        j["smartBefore"] = toJson(*v.smartBefore);
    }
    if (v.smartAfter) {
        j["smartAfter"] = toJson(*v.smartAfter);
    }
    if (v.stoppedAt) {
        j["stoppedAt"] = *v.stoppedAt;
    }
    // Here full and positions are written unconditionally because resultFrom requires both once a
    // capacity object exists. The rest follow the same presence rule as the outer members.
    if (v.capacity) {
        Out capacity = Out::object();
        capacity["full"] = v.capacity->full;
        capacity["positions"] = v.capacity->positions;
        if (v.capacity->realBytes) {
            capacity["realBytes"] = *v.capacity->realBytes;
        }
        if (v.capacity->writtenBytes) {
            capacity["writtenBytes"] = *v.capacity->writtenBytes;
        }
        if (v.capacity->readBackBytes) {
            capacity["readBackBytes"] = *v.capacity->readBackBytes;
        }
        // A speed that is not finite is treated like one never measured, so it cannot make the
        // whole result unwritable.
        if (v.capacity->writeBytesPerSecond && std::isfinite(*v.capacity->writeBytesPerSecond)) {
            capacity["writeBytesPerSecond"] = *v.capacity->writeBytesPerSecond;
        }
        if (v.capacity->readBytesPerSecond && std::isfinite(*v.capacity->readBytesPerSecond)) {
            capacity["readBytesPerSecond"] = *v.capacity->readBytesPerSecond;
        }
        if (v.capacity->tooSmallFor) {
            capacity["tooSmallFor"] = rawValue(*v.capacity->tooSmallFor);
        }
        if (v.capacity->wouldFit) {
            capacity["wouldFit"] = rawValue(*v.capacity->wouldFit);
        }
        j["capacity"] = std::move(capacity);
    }
    if (v.poweredOff) {
        j["poweredOff"] = *v.poweredOff;
    }
    if (v.imageBytes) {
        j["imageBytes"] = *v.imageBytes;
    }
    if (v.verified) {
        j["verified"] = *v.verified;
    }
    if (v.imageSha256) {
        j["imageSha256"] = *v.imageSha256;
    }
    if (v.checksumMatched) {
        j["checksumMatched"] = *v.checksumMatched;
    }
    if (v.mapReread) {
        j["mapReread"] = *v.mapReread;
    }
    return j;
}

Out toJson(const ImageSpec& v)
{
    Out j = Out::object();
    j["name"] = v.name;
    j["bytes"] = v.bytes;
    if (v.mappedBytes) {
        j["mappedBytes"] = *v.mappedBytes;
    }
    // Only when off: verification is the default.
    if (!v.verify) {
        // The false must be explicit, because imageSpecFrom leaves the record's default in place
        // when the key is missing.
        j["verify"] = false;
    }
    if (v.sha256) {
        j["sha256"] = *v.sha256;
    }
    if (v.sha256From) {
        j["sha256From"] = *v.sha256From;
    }
    return j;
}

// Members that planFrom requires are written whatever they hold, even an empty label or
// confirmation. The optional ones appear only when set.
Out toJson(const DiskPlan& v)
{
    Out j = Out::object();
    j["action"] = rawValue(v.action);
    j["disk"] = toJson(v.disk);
    if (v.volume) {
        j["volume"] = toJson(*v.volume);
    }
    j["fileSystem"] = rawValue(v.fileSystem);
    j["scheme"] = rawValue(v.scheme);
    j["label"] = v.label;
    if (v.cluster) {
        j["cluster"] = *v.cluster;
    }
    j["confirmation"] = v.confirmation;
    // The list is written even when empty, as [], because planFrom refuses a plan without this
    // member.
    Out list = Out::array();
    for (const auto& snapshot : v.affectedDevices) {
        list.push_back(toJson(snapshot));
    }
    j["affectedDevices"] = std::move(list);
    // Only when set: a plan of any other kind reads as before.
    if (v.full) {
        j["full"] = true;
    }
    if (v.image) {
        j["image"] = toJson(*v.image);
    }
    // Like full, this flag is written only as true; a false one is simply missing, and the reader
    // then keeps the record's default.
    if (v.autoFileSystem) {
        j["autoFileSystem"] = true;
    }
    return j;
}

// ---- reading ----

In parseObject(std::string_view text)
{
    // Declared outside the try block so that the object check can follow it. The parser must
    // consume the whole text, so a second object or stray letters after the first one also end in
    // the catch.
    In value;
    try {
        value = In::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        unreadable(std::string("not JSON: ") + error.what());
    }
    // Valid JSON such as null, a string or an array stops here. Without this check, a lookup in a
    // non-object finds nothing, and an array would decode as an event with no fields.
    if (!value.is_object()) {
        unreadable("not a JSON object");
    }
    return value;
}

// A member that is missing or null.
const In* member(const In& object, const char* key)
{
    // Treating null like a missing key lets a writer send either for an absent optional. The
    // pointer returned refers into the given object, so it is good only while that tree lives
    // unchanged.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// Built on member, so an explicit null is refused here just as a missing key is.
const In& required(const In& object, const char* key)
{
    const In* value = member(object, key);
    if (value == nullptr) {
        unreadable(std::string("missing member \"") + key + "\"");
    }
    return *value;
}

// nlohmann keeps a non-negative integer as unsigned, a negative one as signed, and anything with a
// fraction or exponent (or too big for 64 bits) as a float; its get<>() converts silently between
// them, so the kind is checked first.
std::int64_t asInt64(const In& value, const char* key)
{
    // The library's is_number_integer is true for unsigned values as well, so those are excluded
    // here and get their own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Signed and unsigned ranges overlap up to 9223372036854775807. That value passes, while
        // 9223372036854775808 falls through to the error rather than wrapping to a negative
        // number.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    // Floats, strings and booleans arrive here too. A whole number written as 1.0 or 1e3 is a
    // float to the parser and is refused.
    unreadable(std::string("member \"") + key + "\" is not a signed 64-bit integer");
}

std::uint64_t asUInt64(const In& value, const char* key)
{
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // The parser keeps anything with a minus sign as signed, so "-0" misses the first branch
    // although it is a valid zero. For -1 the comparison fails and the member is refused.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {  // "-0"
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    unreadable(std::string("member \"") + key + "\" is not an unsigned 64-bit integer");
}

// The parser refuses a literal beyond the double range (1e400) outright, so every number read
// here is finite.
double asDouble(const In& value, const char* key)
{
    // All three number kinds are accepted, so a progress written as 1 reads as 1.0.
    if (!value.is_number()) {
        unreadable(std::string("member \"") + key + "\" is not a number");
    }
    return value.get<double>();
}

// Only true and false pass; the numbers 0 and 1 are not taken as booleans.
bool asBool(const In& value, const char* key)
{
    if (!value.is_boolean()) {
        unreadable(std::string("member \"") + key + "\" is not a boolean");
    }
    return value.get<bool>();
}

// Returns a copy, so the record does not depend on the parsed tree after decoding ends.
std::string asString(const In& value, const char* key)
{
    if (!value.is_string()) {
        unreadable(std::string("member \"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

// Checks the kind and hands the same reference back, so calls can be nested. It matters most for
// records whose members are all optional: "result":[] would otherwise find no keys and pass as an
// empty result.
const In& asObject(const In& value, const char* key)
{
    if (!value.is_object()) {
        unreadable(std::string("member \"") + key + "\" is not an object");
    }
    return value;
}

// The check must come before any loop, because the library also iterates over non-arrays. A plain
// string counts as one element, so "notes":"one" would otherwise be read as a list of one note.
const In& asArray(const In& value, const char* key)
{
    if (!value.is_array()) {
        unreadable(std::string("member \"") + key + "\" is not an array");
    }
    return value;
}

// The enumeration type is deduced from the converter passed in, which decides what strings count
// and returns an empty optional for the others. The temporary string outlives the converter call,
// so the view handed to it stays valid.
template <typename Enum>
Enum asEnum(const In& value, const char* key, std::optional<Enum> (*fromRaw)(std::string_view))
{
    const auto parsed = fromRaw(asString(value, key));
    if (!parsed) {
        unreadable(std::string("member \"") + key + "\" is not one of its listed strings");
    }
    return *parsed;
}

// Each member is required. Keys that are not asked for are never looked at, which is why a newer
// writer may add some without breaking this reader.
DiskIdentity diskIdentityFrom(const In& j)
{
    DiskIdentity v;
    v.bsd = asString(required(j, "bsd"), "bsd");
    v.registryID = asUInt64(required(j, "registryID"), "registryID");
    v.bytes = asInt64(required(j, "bytes"), "bytes");
    v.sectorBytes = asInt64(required(j, "sectorBytes"), "sectorBytes");
    return v;
}

VolumeIdentity volumeIdentityFrom(const In& j)
{
    VolumeIdentity v;
    v.bsd = asString(required(j, "bsd"), "bsd");
    v.registryID = asUInt64(required(j, "registryID"), "registryID");
    v.bytes = asInt64(required(j, "bytes"), "bytes");
    v.offset = asInt64(required(j, "offset"), "offset");
    return v;
}

VolumeSnapshot volumeSnapshotFrom(const In& j)
{
    VolumeSnapshot v;
    v.id = asString(required(j, "id"), "id");
    if (const In* m = member(j, "registryID")) {
        v.registryID = asUInt64(*m, "registryID");
    }
    v.bytes = asInt64(required(j, "bytes"), "bytes");
    if (const In* m = member(j, "offset")) {
        v.offset = asInt64(*m, "offset");
    }
    v.content = asString(required(j, "content"), "content");
    return v;
}

UnreadableRange unreadableRangeFrom(const In& j)
{
    UnreadableRange v;
    v.offset = asInt64(required(j, "offset"), "offset");
    v.length = asInt64(required(j, "length"), "length");
    return v;
}

// Only "available" is required. The other members stay empty when missing or null, but a value of
// the wrong type still refuses the whole reading.
SmartReading smartReadingFrom(const In& j)
{
    SmartReading v;
    const In& available = required(j, "available");
    if (!available.is_boolean()) {
        unreadable("member \"available\" is not a boolean");
    }
    v.available = available.get<bool>();
    if (const In* m = member(j, "passed")) {
        if (!m->is_boolean()) {
            unreadable("member \"passed\" is not a boolean");
        }
        v.passed = m->get<bool>();
    }
    // The same keys as in the writer's table, here with writable pointers into the local v. Each
    // must be used before v is returned, as the loop below does.
    const std::pair<const char*, std::optional<std::int64_t>*> values[] = {
        {"reallocated", &v.reallocated},       {"pending", &v.pending},
        {"uncorrectable", &v.uncorrectable},   {"powerOnHours", &v.powerOnHours},
        {"temperature", &v.temperature},       {"percentageUsed", &v.percentageUsed},
        {"availableSpare", &v.availableSpare},
    };
    for (const auto& [key, value] : values) {
        if (const In* m = member(j, key)) {
            *value = asInt64(*m, key);
        }
    }
    return v;
}

// An empty object is a valid result with nothing set. One malformed member is enough to refuse it
// all; no partly filled record reaches the caller.
DiskResult resultFrom(const In& j)
{
    DiskResult v;
    if (const In* m = member(j, "fileSystem")) {
        v.fileSystem = asEnum(*m, "fileSystem", &fileSystemFromRaw);
    }
    if (const In* m = member(j, "usableBytes")) {
        v.usableBytes = asInt64(*m, "usableBytes");
    }
    if (const In* m = member(j, "clusterBytes")) {
        v.clusterBytes = asInt64(*m, "clusterBytes");
    }
    if (const In* m = member(j, "scheme")) {
        v.scheme = asEnum(*m, "scheme", &partitionSchemeFromRaw);
    }
    if (const In* m = member(j, "readableBytes")) {
        v.readableBytes = asInt64(*m, "readableBytes");
    }
    if (const In* m = member(j, "unreadableBytes")) {
        v.unreadableBytes = asInt64(*m, "unreadableBytes");
    }
    if (const In* m = member(j, "ranges")) {
        std::vector<UnreadableRange> ranges;
        // The null rule of member covers object members, not list elements, so a null inside
        // "ranges" reaches asObject and is refused.
        for (const auto& element : asArray(*m, "ranges")) {
            ranges.push_back(unreadableRangeFrom(asObject(element, "ranges")));
        }
        // Assigned after the loop, even when nothing was added, so that [] becomes a present,
        // empty list rather than an absent one.
        v.ranges = std::move(ranges);
    }
    if (const In* m = member(j, "notes")) {
        std::vector<std::string> notes;
        for (const auto& element : asArray(*m, "notes")) {
            notes.push_back(asString(element, "notes"));
        }
        v.notes = std::move(notes);
    }
    if (const In* m = member(j, "scanSeconds")) {
        v.scanSeconds = asDouble(*m, "scanSeconds");
    }
    if (const In* m = member(j, "smartBefore")) {
        v.smartBefore = smartReadingFrom(asObject(*m, "smartBefore"));
    }
    if (const In* m = member(j, "smartAfter")) {
        v.smartAfter = smartReadingFrom(asObject(*m, "smartAfter"));
    }
    if (const In* m = member(j, "capacity")) {
        const In& capacity = asObject(*m, "capacity");
        CapacityFinding finding;
        finding.full = asBool(required(capacity, "full"), "full");
        finding.positions = asInt64(required(capacity, "positions"), "positions");
        if (const In* real = member(capacity, "realBytes")) {
            finding.realBytes = asInt64(*real, "realBytes");
        }
        if (const In* written = member(capacity, "writtenBytes")) {
            finding.writtenBytes = asInt64(*written, "writtenBytes");
        }
        if (const In* read = member(capacity, "readBackBytes")) {
            finding.readBackBytes = asInt64(*read, "readBackBytes");
        }
        if (const In* speed = member(capacity, "writeBytesPerSecond")) {
            finding.writeBytesPerSecond = asDouble(*speed, "writeBytesPerSecond");
        }
        if (const In* speed = member(capacity, "readBytesPerSecond")) {
            finding.readBytesPerSecond = asDouble(*speed, "readBytesPerSecond");
        }
        if (const In* fs = member(capacity, "tooSmallFor")) {
            finding.tooSmallFor = asEnum(*fs, "tooSmallFor", &fileSystemFromRaw);
        }
        if (const In* fs = member(capacity, "wouldFit")) {
            finding.wouldFit = asEnum(*fs, "wouldFit", &fileSystemFromRaw);
        }
        v.capacity = finding;
    }
    if (const In* m = member(j, "stoppedAt")) {
        v.stoppedAt = asInt64(*m, "stoppedAt");
    }
    if (const In* m = member(j, "poweredOff")) {
        v.poweredOff = asBool(*m, "poweredOff");
    }
    if (const In* m = member(j, "imageBytes")) {
        v.imageBytes = asInt64(*m, "imageBytes");
    }
    if (const In* m = member(j, "verified")) {
        v.verified = asBool(*m, "verified");
    }
    if (const In* m = member(j, "imageSha256")) {
        v.imageSha256 = asString(*m, "imageSha256");
    }
    if (const In* m = member(j, "checksumMatched")) {
        v.checksumMatched = asString(*m, "checksumMatched");
    }
    if (const In* m = member(j, "mapReread")) {
        v.mapReread = asBool(*m, "mapReread");
    }
    return v;
}

ImageSpec imageSpecFrom(const In& j)
{
    ImageSpec v;
    v.name = asString(required(j, "name"), "name");
    v.bytes = asInt64(required(j, "bytes"), "bytes");
    if (const In* m = member(j, "mappedBytes")) {
        v.mappedBytes = asInt64(*m, "mappedBytes");
    }
    // When the key is missing, verify keeps the default from ImageSpec. The writer omits it when
    // true, so the round trip depends on that default being true.
    if (const In* m = member(j, "verify")) {
        v.verify = asBool(*m, "verify");
    }
    if (const In* m = member(j, "sha256")) {
        v.sha256 = asString(*m, "sha256");
    }
    if (const In* m = member(j, "sha256From")) {
        v.sha256From = asString(*m, "sha256From");
    }
    return v;
}

// Required members cover what to do, to which disk, and the text and devices that go with it.
// Volume, cluster, image and the two flags may be missing.
DiskPlan planFrom(const In& j)
{
    DiskPlan v;
    v.action = asEnum(required(j, "action"), "action", &diskActionFromRaw);
    v.disk = diskIdentityFrom(asObject(required(j, "disk"), "disk"));
    if (const In* m = member(j, "volume")) {
        v.volume = volumeIdentityFrom(asObject(*m, "volume"));
    }
    v.fileSystem = asEnum(required(j, "fileSystem"), "fileSystem", &fileSystemFromRaw);
    v.scheme = asEnum(required(j, "scheme"), "scheme", &partitionSchemeFromRaw);
    v.label = asString(required(j, "label"), "label");
    if (const In* m = member(j, "cluster")) {
        v.cluster = asInt64(*m, "cluster");
    }
    v.confirmation = asString(required(j, "confirmation"), "confirmation");
    // The member itself must be there, though the list may be empty. Elements are added in the
    // order they arrive.
    for (const auto& element : asArray(required(j, "affectedDevices"), "affectedDevices")) {
        v.affectedDevices.push_back(volumeSnapshotFrom(asObject(element, "affectedDevices")));
    }
    if (const In* m = member(j, "autoFileSystem")) {
        v.autoFileSystem = asBool(*m, "autoFileSystem");
    }
    if (const In* m = member(j, "full")) {
        v.full = asBool(*m, "full");
    }
    if (const In* m = member(j, "image")) {
        v.image = imageSpecFrom(asObject(*m, "image"));
    }
    return v;
}

// No member is required, so {} decodes to an event with nothing set. Which fields belong together
// is not decided here.
OperationEvent eventFrom(const In& j)
{
    OperationEvent v;
    if (const In* m = member(j, "stage")) {
        v.stage = asEnum(*m, "stage", &diskStageFromRaw);
    }
    if (const In* m = member(j, "progress")) {
        v.progress = asDouble(*m, "progress");
    }
    if (const In* m = member(j, "etaSeconds")) {
        v.etaSeconds = asDouble(*m, "etaSeconds");
    }
    if (const In* m = member(j, "result")) {
        v.result = resultFrom(asObject(*m, "result"));
    }
    if (const In* m = member(j, "issue")) {
        v.issue = asEnum(*m, "issue", &diskIssueFromRaw);
    }
    if (const In* m = member(j, "bytesPerSecond")) {
        v.bytesPerSecond = asDouble(*m, "bytesPerSecond");
    }
    if (const In* m = member(j, "unreadableBytes")) {
        v.unreadableBytes = asInt64(*m, "unreadableBytes");
    }
    if (const In* m = member(j, "unreadableAreas")) {
        v.unreadableAreas = asInt64(*m, "unreadableAreas");
    }
    if (const In* m = member(j, "regionBytes")) {
        v.regionBytes = asInt64(*m, "regionBytes");
    }
    if (const In* m = member(j, "regions")) {
        std::vector<RegionSample> regions;
        // Each region must carry its three members in full. One bad region refuses the whole
        // event, not just that sample.
        for (const auto& element : asArray(*m, "regions")) {
            const In& region = asObject(element, "regions");
            RegionSample sample;
            sample.index = asInt64(required(region, "index"), "index");
            sample.bytesPerSecond = asInt64(required(region, "bytesPerSecond"), "bytesPerSecond");
            const In& flag = required(region, "unreadable");
            if (!flag.is_boolean()) {
                unreadable("member \"unreadable\" is not a boolean");
            }
            sample.unreadable = flag.get<bool>();
            regions.push_back(sample);
        }
        v.regions = std::move(regions);
    }
    return v;
}

// ---- Base64 ----

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time: the table takes a character code and gives its 6-bit
// value, so 'A' gives 0, 'a' 26, '0' 52 and '/' 63.
constexpr std::array<int, 256> makeDecodeTable()
{
    std::array<int, 256> table{};
    // Zero is the value of 'A', so unused entries need another mark. The -1 also covers '=', which
    // is why misplaced padding is caught as an invalid character.
    for (auto& entry : table) {
        entry = -1;
    }
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        // The cast keeps the index from going negative where char is signed.
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}
constexpr std::array<int, 256> kDecode = makeDecodeTable();

}  // namespace

std::string encode(const DiskPlan& plan)
{
    return dump(toJson(plan));
}
std::string encode(const DiskIdentity& value)
{
    return dump(toJson(value));
}
std::string encode(const VolumeIdentity& value)
{
    return dump(toJson(value));
}
std::string encode(const VolumeSnapshot& value)
{
    return dump(toJson(value));
}
std::string encode(const UnreadableRange& value)
{
    return dump(toJson(value));
}
std::string encode(const DiskResult& value)
{
    return dump(toJson(value));
}

// Unlike the other records, an event is checked before it is built: a progress or time left that
// is not finite refuses the message, whereas a speed is merely dropped.
std::string encode(const OperationEvent& event)
{
    // The JSON writer would turn a NaN or an infinity into null; such a message is not encodable.
    if ((event.progress && !std::isfinite(*event.progress)) ||
        (event.etaSeconds && !std::isfinite(*event.etaSeconds))) {
        throw WireError("a progress or time left is not a finite number");
    }
    Out j = Out::object();
    if (event.stage) {
        j["stage"] = rawValue(*event.stage);
    }
    if (event.progress) {
        j["progress"] = *event.progress;
    }
    if (event.etaSeconds) {
        j["etaSeconds"] = *event.etaSeconds;
    }
    if (event.result) {
        j["result"] = toJson(*event.result);
    }
    if (event.issue) {
        j["issue"] = rawValue(*event.issue);
    }
    // An unknown speed is left out rather than refusing the whole progress message.
    if (event.bytesPerSecond && std::isfinite(*event.bytesPerSecond)) {
        j["bytesPerSecond"] = *event.bytesPerSecond;
    }
    if (event.unreadableBytes) {
        j["unreadableBytes"] = *event.unreadableBytes;
    }
    if (event.unreadableAreas) {
        j["unreadableAreas"] = *event.unreadableAreas;
    }
    if (event.regionBytes) {
        j["regionBytes"] = *event.regionBytes;
    }
    if (event.regions) {
        Out list = Out::array();
        for (const RegionSample& region : *event.regions) {
            // The library reads a braced list of string-and-value pairs as an object, so each
            // region becomes one with its members in this order.
            list.push_back({{"index", region.index},
                            {"bytesPerSecond", region.bytesPerSecond},
                            {"unreadable", region.unreadable}});
        }
        j["regions"] = std::move(list);
    }
    return dump(j);
}

// The parsed tree is a temporary that lives until planFrom has returned, so the references handed
// around inside stay valid. The finished plan owns its data. The other decode functions work the
// same way.
DiskPlan decodePlan(std::string_view json)
{
    return planFrom(parseObject(json));
}
DiskIdentity decodeDiskIdentity(std::string_view json)
{
    return diskIdentityFrom(parseObject(json));
}
VolumeIdentity decodeVolumeIdentity(std::string_view json)
{
    return volumeIdentityFrom(parseObject(json));
}
VolumeSnapshot decodeVolumeSnapshot(std::string_view json)
{
    return volumeSnapshotFrom(parseObject(json));
}
UnreadableRange decodeUnreadableRange(std::string_view json)
{
    return unreadableRangeFrom(parseObject(json));
}
DiskResult decodeResult(std::string_view json)
{
    return resultFrom(parseObject(json));
}
OperationEvent decodeEvent(std::string_view json)
{
    return eventFrom(parseObject(json));
}

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte becomes unsigned before it is widened. A signed char of 0xFF would extend to
        // all ones and overwrite its neighbours' bits.
        const std::uint32_t n =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
            static_cast<unsigned char>(bytes[i + 2]);
        // The 24 bits are cut into four 6-bit indexes, highest first. "foo" is 0x666F6F, which
        // gives 25, 38, 61, 47 and so "Zm9v".
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left fills 8 of the 12 bits in two characters, and the rest are zero: "f" gives 25
    // and 32, hence "Zg==". base64Decode insists on those zero bits.
    if (rest == 1) {
        const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                                << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n =
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    // Empty text passes this check, skips the loop and gives a present, empty string, not an
    // absent one.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding may only close the last group: "xx==" or "xxx=".
        std::size_t padding = 0;
        // Only the final two places are looked at. In "Z===" the padding counts as 2, and the '='
        // left in second place then fails the table lookup.
        if (last && text[i + 3] == '=') {
            padding = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4 - padding; ++k) {
            const int digit = kDecode[static_cast<unsigned char>(text[i + k])];
            if (digit < 0) {
                return std::nullopt;
            }
            // The four places land at shifts 18, 12, 6 and 0. Padded places are never visited and
            // leave zeros in n.
            n |= static_cast<std::uint32_t>(digit) << (18 - 6 * k);
        }
        // Bits below the last encoded byte must be zero, so that each byte string has exactly one
        // encoding.
        if ((padding == 2 && (n & 0xFFFF) != 0) || (padding == 1 && (n & 0xFF) != 0)) {
            // In "Zh==" the second digit is 33, whose lowest bit lands inside the 0xFFFF mask, so
            // it is refused; "Zg==" with 32 leaves the mask clear.
            return std::nullopt;
        }
        // A group yields three bytes less its padding, so the zeros standing in for '=' never
        // reach the output.
        out += static_cast<char>(n >> 16 & 0xFF);
        if (padding < 2) {
            out += static_cast<char>(n >> 8 & 0xFF);
        }
        if (padding < 1) {
            out += static_cast<char>(n & 0xFF);
        }
    }
    return out;
}

}  // namespace tarnwell::wire
