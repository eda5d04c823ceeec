#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Models.h"
#include "model/WorkerRole.h"

// The privileged mode of the executable: performs one plan and reports stages, progress and the
// final result or issue as JSON lines on standard output. Qt-free.
namespace tarnwell::DiskWorker {

using Emit = std::function<void(const OperationEvent&)>;

// Entry of worker mode, started as `role` (its first argument); never returns (exit status 0 after
// a result, 1 after an issue). A plan outside the role is refused as `authorization`.
[[noreturn]] void main(const std::string& argument, WorkerRole role);

// The role this process acts in, for the guards below; main sets it before it reads the plan.
void restrictTo(WorkerRole role);
// Throw `authorization` unless this process's role lets it run the tool `tool` (named as the
// program names it) with `arguments`, or open a disk for writing. Every tool run that acts on a
// drive and every open of a disk for writing asks first, so that a worker started with the
// reader's right never writes, whatever plan reached it.
void requireRoleAllows(std::string_view tool, const std::vector<std::string>& arguments);
void requireWriter();

// Answers a command line that asked for worker mode in a form the worker does not take: one
// "unexpected" issue line, exit status 1. Never returns.
[[noreturn]] void refuse();

// The run after the lock is taken and before the final message: checking, re-inspection,
// validation, raw-access check and dispatch.
DiskResult perform(const DiskPlan& plan, const Emit& emit);

// Writes one event as one compact JSON line in a single write to standard output; drops an event
// that cannot be encoded. Never fails.
void emit(const OperationEvent& event);

// ---- Checked tool execution ----
// Both give the tool's standard output when it succeeded.
std::string checkedRun(const std::string& tool, const std::vector<std::string>& arguments,
                       const DiskIdentity& disk, const std::optional<VolumeIdentity>& volume,
                       DiskIssue failure);
std::string diskutil(const std::vector<std::string>& arguments, const DiskIdentity& disk,
                     const std::optional<VolumeIdentity>& volume, DiskIssue failure);
void verifyRawAccess(const DiskIdentity& disk);

// ---- Volume format and repair ----
DiskResult operateOnVolume(const DiskPlan& plan, const Drive& drive, const Emit& emit);
std::string nativeLabel(const DiskPlan& plan);
void writeFileSystem(const DiskPlan& plan, const VolumeIdentity& target, std::int64_t cluster,
                     const Emit& emit);
DiskResult mountAndVerify(const DiskPlan& plan, const VolumeIdentity& target, const Emit& emit);

// ---- Partition map reset ----
DiskResult reset(const DiskPlan& plan, const Drive& drive, const Emit& emit);

// ---- Read scan ----
DiskResult scan(const DiskIdentity& disk, const Emit& emit);

// ---- SMART and eject ----
// The drive's SMART reading alone, in the result's `smartAfter`.
DiskResult readSmartOnly(const DiskIdentity& disk);
// Unmounts every volume of the drive and powers it off where its bus can.
DiskResult eject(const DiskPlan& plan, const Drive& drive, const Emit& emit);

// ---- Capacity check ----
// Erases the disk, finds out how much of its claimed size keeps what is written, then lays a
// fresh partition map with one volume within that size.
DiskResult checkCapacity(const DiskPlan& plan, const Drive& drive, const Emit& emit);

// ---- Images ----
// Writes the image the caller sends over the whole disk, and reads it back.
DiskResult writeImage(const DiskPlan& plan, const Drive& drive, const Emit& emit);
// Reads the whole disk and sends it to the caller, which writes the image file.
DiskResult saveImage(const DiskPlan& plan, const Emit& emit);

}  // namespace tarnwell::DiskWorker
