// A disk-tool answer (XML or binary property list) fed through the catalog's readers: parsed,
// then read as each of the three answers the catalog meets (a device's information, the list of
// external disks, the APFS container list) and turned into volumes the way inspection does.
// Device probes go to an empty simulated world, so nothing on the machine running the fuzzer is
// looked at.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "catalog/DiskCatalog.h"
#include "catalog/PlistValues.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"

namespace {

using namespace tarnwell;
using namespace tarnwell::DiskCatalog;

// Every key the catalog reads from an information dictionary or a list entry.
constexpr std::string_view kKeys[] = {
    "DeviceIdentifier",
    "ParentWholeDisk",
    "WholeDisk",
    "Internal",
    "VirtualOrPhysical",
    "IOKitSize",
    "Size",
    "TotalSize",
    "DeviceBlockSize",
    "FilesystemType",
    "Content",
    "DeviceModel",
    "MediaName",
    "IORegistryEntryName",
    "BusProtocol",
    "SMARTStatus",
    "WritableMedia",
    "Writable",
    "PartitionMapPartition",
    "PartitionMapPartitionOffset",
    "VolumeName",
    "Name",
    "FilesystemUserVisibleName",
    "FilesystemName",
    "VolumeSize",
    "VolumeAllocationBlockSize",
    "MountPoint",
    "OSInternalMedia",
    "SystemImage",
    "BooterDeviceIdentifier",
    "RecoveryDeviceIdentifier",
    "APFSPhysicalStores",
    "Roles",
};

void readEveryKey(const Dict& dict)
{
    for (const std::string_view key : kKeys) {
        const std::string text = string(dict, key);
        const std::optional<std::string> first = firstString(dict, {key});
        FUZZ_CHECK(first.has_value() == !text.empty());
        (void)flag(dict, key);
        const std::optional<std::int64_t> value = int64(dict, key);
        FUZZ_CHECK(int64(dict, key, 7) == value.value_or(7));
        (void)detail::texts(dict.get(key));
        (void)detail::dictionaries(dict.get(key));
    }
}

void readAsVolume(const std::string& bsd, const Dict& info, const Dict& found)
{
    readEveryKey(info);
    const SystemProtection protection;
    const Volume volume = makeVolume(bsd, info, found, protection);
    FUZZ_CHECK(volume.id == bsd);
    FUZZ_CHECK(!volume.name.empty() || bsd.empty());
    FUZZ_CHECK(!volume.fileSystem.empty());
    (void)isProtected(info, volume.content);
}

void readAnswer(const Dict& answer);

void fuzzOne(const std::string& bytes)
{
    plist_t parsed = nullptr;
    try {
        parsed = parsePlist(bytes);
    } catch (const PlistParseError&) {
        return;
    } catch (const IssueError& refused) {  // beyond the bounds: refused before it is built
        FUZZ_CHECK(refused.issue() == DiskIssue::invalidDevice);
        return;
    }
    const Dict answer(parsed);  // owns it from here
    try {
        readAnswer(answer);
    } catch (const IssueError& refused) {  // a value no reader may take, as a text with a NUL
        FUZZ_CHECK(refused.issue() == DiskIssue::invalidDevice);
    }
}

// Reads the answer every way the catalog reads one.
void readAnswer(const Dict& answer)
{
    const Dict copy = answer;  // the catalog copies the dictionaries it keeps

    // An information answer.
    const std::string name = string(answer, "DeviceIdentifier");
    readAsVolume(validBSD(name, false) ? name : "disk4s1", answer, copy);

    // A list answer: whole disks and their partitions.
    for (const Dict& entry :
         detail::dictionaries(answer.get("AllDisksAndPartitions")).value_or(std::vector<Dict>{})) {
        readEveryKey(entry);
        for (const Dict& partition :
             detail::dictionaries(entry.get("Partitions")).value_or(std::vector<Dict>{})) {
            readAsVolume(string(partition, "DeviceIdentifier"), partition, partition);
        }
    }

    // An APFS container list: stores and volumes with their roles.
    for (const Dict& container :
         detail::dictionaries(answer.get("Containers")).value_or(std::vector<Dict>{})) {
        for (const Dict& store :
             detail::dictionaries(container.get("PhysicalStores")).value_or(std::vector<Dict>{})) {
            (void)detail::text(store.get("DeviceIdentifier"));
        }
        for (const Dict& volume :
             detail::dictionaries(container.get("Volumes")).value_or(std::vector<Dict>{})) {
            readAsVolume(string(volume, "DeviceIdentifier"), Dict(), volume);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // An empty world in a fresh directory, removed again at exit.
    static std::filesystem::path world;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tarnwell-fuzz-world-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    world = pattern;
    // The catalog's readers never run a tool here, so the world's launchers point at a program
    // that only fails.
    sim::createWorld(world, nlohmann::json::object(), "/bin/false");
    platform::install(platform::makeSimPlatform(world.string()));
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(world, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzOne(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
