/*
 * Runs the disk tool and turns its property-list answers into dictionaries. The queries for one
 * volume, the external disks and the full survey all go through plist(), which checks exit status
 * and top-level type, and the latter two then check the entries they need. The registry lookup
 * asks the platform directly and reports failure as an empty result instead of an exception.
 */
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "catalog/PlistValues.h"
#include "platform/Platform.h"
#include "process/ProcessRunner.h"

namespace tarnwell::DiskCatalog {

Dict plist(const std::vector<std::string>& arguments)
{
    // Runner errors (the tool cannot be started, or did not answer within the limit and was
    // stopped) pass on unchanged.
    const platform::Platform& system = platform::current();
    const ProcessRunner::Output output = ProcessRunner::run(system.toolPath(platform::kDiskutil),
                                                            arguments, system.queryTimeLimit());
    if (output.status != 0) {
        raise(DiskIssue::invalidDevice);
    }
    Dict answer(parsePlist(output.data));
    // Callers look up keys straight away, so a well-formed answer of another type, such as an
    // array, is refused here.
    if (plist_get_node_type(answer.node()) != PLIST_DICT) {
        raise(DiskIssue::invalidDevice);
    }
    return answer;
}

Dict info(const std::string& nameOrPath)
{
    return plist({"info", "-plist", nameOrPath});
}

std::vector<Dict> externalEntries()
{
    const Dict answer = plist({"list", "-plist", "external", "physical"});
    auto entries = detail::dictionaries(answer.get("AllDisksAndPartitions"));
    if (!entries) {
        raise(DiskIssue::invalidDevice);
    }
    return std::move(*entries);
}

Survey survey(const std::optional<std::string>& disk)
{
    std::vector<std::string> arguments{"survey", "-plist"};
    if (disk) {
        arguments.push_back(*disk);
    }
    const Dict answer = plist(arguments);
    Survey result;
    auto entries = detail::dictionaries(answer.get("AllDisksAndPartitions"));
    const auto devices = detail::dictionary(answer.get("Devices"));
    if (!entries || !devices) {
        raise(DiskIssue::invalidDevice);
    }
    result.entries = std::move(*entries);
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(devices->node(), &it);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(devices->node(), it, &key, &value);
        if (key == nullptr) {
            break;
        }
        // The library allocates the key for the caller, so it is copied and freed before anything
        // below can throw.
        const std::string name(key);
        std::free(key);
        // An entry that is not a dictionary is left out without failing the survey.
        if (auto info = detail::dictionary(value)) {
            result.devices.emplace(name, std::move(*info));
        }
    }
    std::free(it);
    // Unlike the two entries checked above, a missing "System" raises no error.
    result.root = detail::dictionary(answer.get("System"));
    return result;
}

std::optional<std::uint64_t> registryID(const std::string& bsd)
{
    // Only the two name forms we work with ever reach the registry.
    if (!validBSD(bsd, false)) {
        return std::nullopt;
    }
    try {
        return platform::current().registryID(bsd);
    } catch (const std::exception&) {
        // A lookup that cannot answer is no media object: callers treat absent as gone.
        return std::nullopt;
    }
}

}  // namespace tarnwell::DiskCatalog
