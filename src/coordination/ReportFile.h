#pragma once

#include <optional>
#include <string>

// The one writer of the support report, used by the window's export and by the command line.
// Qt-free.
namespace tarnwell {

// Why a report cannot be written to `path`, or nothing when it can: the folder is missing, is not
// a folder or is not writable; the name is a symbolic link, a device node, a FIFO or anything
// else that is not a regular file. A regular file there is fine: it will be replaced. Checked
// without following a symbolic link in the last component.
std::optional<std::string> reportDestinationProblem(const std::string& path);

// Writes `text` to `path`: to a new file in the same folder, flushed to disk, then renamed over
// `path`, so that `path` is either as it was or the whole report. The destination is checked
// again right before the rename; a symbolic link, device node or FIFO at `path` is never written
// through or replaced. Returns why it failed, or nothing on success.
std::optional<std::string> writeReportFile(const std::string& path, const std::string& text);

}  // namespace tarnwell
