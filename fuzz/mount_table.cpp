// The mount table (/proc/self/mountinfo; a FUSE mount's source and options are its maker's free
// text) as the linux tool reads it: through libmount into mount entries, and the tool's own scan
// of mount ids and FUSE types, then the lookups the rules make on the entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "linux/SysTreeParts.h"

using namespace tarnwell::linuxtool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const detail::MountIDs ids = detail::parseMountIDs(text);
    for (const int id : ids.fuse) {
        FUZZ_CHECK(ids.all.contains(id));
    }

    const tarnwell::fuzz::MemoryFile file(data, size);
    SysTree tree;
    try {
        tree.mounts = detail::readMounts(file.path());
    } catch (const ToolError&) {
        return 0;
    }
    for (const MountEntry& mount : tree.mounts) {
        // A mount's own target is within it, and no other mount's target is a longer prefix of
        // it: the lookup finds a mount at that very place.
        const MountEntry* found = tree.mountContaining(mount.target);
        FUZZ_CHECK(found != nullptr && found->target == mount.target);
        if (const auto user = detail::optionValue(mount.options, "user_id")) {
            FUZZ_CHECK(user->find(',') == std::string::npos);
        }
        // No device is known, so no mount may be said to stand on one.
        FUZZ_CHECK(tree.deviceOfMount(mount) == nullptr);
    }
    return 0;
}
