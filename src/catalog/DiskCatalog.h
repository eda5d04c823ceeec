#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "model/BsdName.h"
#include "model/Models.h"

// Turns what the disk tool and the device registry report into Drive and Volume records, decides
// which devices are system storage and proves device identity. Only reads; keeps nothing between
// calls. Qt-free.
namespace tarnwell::DiskCatalog {

// ---- Parsed property lists ----

// An owned property-list node (a parsed disk-tool answer or a part of one).
class Dict {
public:
    Dict();  // an empty dictionary
    explicit Dict(plist_t owned);
    Dict(const Dict& other);
    Dict& operator=(const Dict& other);
    Dict(Dict&& other) noexcept;
    Dict& operator=(Dict&& other) noexcept;
    ~Dict();

    plist_t node() const { return node_; }
    // The value under `key`, borrowed from this dictionary; nullptr when missing.
    plist_t get(std::string_view key) const;
    bool empty() const;

private:
    plist_t node_ = nullptr;
};

// A disk-tool answer that did not parse as a property list.
class PlistParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds on one disk-tool answer, far above any real one (a machine with dozens of disks answers
// in well under a megabyte, a few thousand values, nested less than ten deep). They keep a hostile
// or broken answer from exhausting the memory or the stack of the process that reads it.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPlistDepth = 64;       // nesting of arrays and dictionaries
inline constexpr std::size_t kMaxPlistNodes = 100'000;  // values, dictionary keys included

// Parses XML or binary property-list bytes. The top level may be any type. Throws PlistParseError
// for bytes that are not a property list, and invalidDevice for one that is too large, nested too
// deeply, has too many values, or (binary form) shares an object between two places or refers to
// itself. The returned tree is within the bounds, so freeing or copying it cannot exhaust the
// stack.
plist_t parsePlist(const std::string& bytes);

// The four tolerant readers.
std::string string(const Dict& dict, std::string_view key);
std::optional<std::string> firstString(const Dict& dict,
                                       std::initializer_list<std::string_view> keys);
bool flag(const Dict& dict, std::string_view key);
std::optional<std::int64_t> int64(const Dict& dict, std::string_view key);
std::int64_t int64(const Dict& dict, std::string_view key, std::int64_t fallback);

// ---- Disk-tool queries and registry lookup ----

// Runs the disk tool with `arguments`; status must be 0 (else invalidDevice), the answer must parse
// (else PlistParseError) and be a dictionary (else invalidDevice). Runner errors pass on.
Dict plist(const std::vector<std::string>& arguments);
Dict info(const std::string& nameOrPath);
std::vector<Dict> externalEntries();
// The disk tool's one-pass answer ("survey -plist [DISK]"): the disk list (just DISK when named),
// the information of every disk and partition in it, and the root volume's information (absent
// when the tool could not trace "/"). Only where the platform's tool answers it.
struct Survey {
    std::vector<Dict> entries;
    std::map<std::string, Dict> devices;
    std::optional<Dict> root;
};
Survey survey(const std::optional<std::string>& disk);
// Absent for a malformed name (without asking the registry) or a name no media object carries.
std::optional<std::uint64_t> registryID(const std::string& bsd);

// ---- Identity checks ----

// Whether a text is a device name: a whole-disk name (whole set) or any partition name.
using tarnwell::validBSD;
// Throws disconnected or changed.
void assertIdentity(const DiskIdentity& disk, const std::optional<VolumeIdentity>& volume);

// ---- System-storage protection ----

struct SystemProtection {
    std::set<std::string> devices;
    std::map<std::string, std::vector<Dict>> volumesByStore;
};

SystemProtection systemProtection();
// The same survey from the root volume's information alone, for a platform whose tool answers
// every listed device in one pass: it has no other system volumes and no APFS containers to ask
// about.
SystemProtection systemProtection(const Dict& root);
bool isProtected(const Dict& info, const std::string& content);
// Why `isProtected` holds, as a phrase that follows the device's name ("is mounted at /", "holds
// a Windows boot loader (/Windows/System32/winload.efi)"); absent when it does not. A marker the
// disk tool found on an unmounted volume ("BootMarkers", read from it read-only) protects it as
// the same file under its mount point does.
std::optional<std::string> protectionReason(const Dict& info, const std::string& content);
// The phrase for a device that belongs to the running system's storage.
inline constexpr std::string_view kSystemStorageReason = "is part of the running system's storage";

// ---- Drive listing and inspection ----

std::vector<Drive> list();
Drive drive(const DiskIdentity& identity);
Drive inspect(const Dict& entry, const SystemProtection& protection);
// The same with the information of each device taken from `infoOf` instead of the disk tool.
using InfoSource = std::function<Dict(const std::string&)>;
Drive inspect(const Dict& entry, const SystemProtection& protection, const InfoSource& infoOf);
Volume makeVolume(const std::string& bsd, const Dict& info, const Dict& found,
                  const SystemProtection& protection);

}  // namespace tarnwell::DiskCatalog
