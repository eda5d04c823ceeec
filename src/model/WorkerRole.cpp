/*
 * Sorts disk actions into three worker roles and maps each role to its start flag and back,
 * holding no state.
 */
#include "model/WorkerRole.h"

namespace tarnwell {

WorkerRole roleFor(DiskAction action)
{
    switch (action) {
        case DiskAction::scan:
        case DiskAction::smart:
            return WorkerRole::reader;
        case DiskAction::eject:
            return WorkerRole::ejector;
        default:
            return WorkerRole::writer;
    }
}

bool permits(WorkerRole role, DiskAction action)
{
    // A reader asked to eject is refused, since roleFor gives ejector, which differs from reader.
    return role == WorkerRole::writer || roleFor(action) == role;
}

std::string_view flagOf(WorkerRole role)
{
    switch (role) {
        case WorkerRole::reader:
            return kReaderFlag;
        case WorkerRole::ejector:
            return kEjectorFlag;
        case WorkerRole::writer:
            break;
    }
    return kWriterFlag;
}

std::optional<WorkerRole> roleOfFlag(std::string_view flag)
{
    // Going through flagOf keeps both directions in step, but a new role must be added here too.
    for (WorkerRole role : {WorkerRole::reader, WorkerRole::ejector, WorkerRole::writer}) {
        if (flag == flagOf(role)) {
            return role;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwell
