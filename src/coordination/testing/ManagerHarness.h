#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coordination/DiskManager.h"
#include "platform/Platform.h"
#include "platform/sim/SimWorld.h"
#include "testing/TempWorld.h"

namespace tarnwell::testing {

// The one application object a test process needs for queued calls onto the main thread.
inline void ensureApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "coordination_test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

// Starts an operation that calls `done` on the main thread and serves the event loop until it
// does or `timeoutMs` passes; true when it finished.
inline bool waitDone(const std::function<void(std::function<void()>)>& start, int timeoutMs = 20000)
{
    struct State {
        bool finished = false;
        QEventLoop loop;
    };
    auto state = std::make_shared<State>();
    start([state] {
        state->finished = true;
        state->loop.quit();
    });
    if (!state->finished) {
        QTimer::singleShot(timeoutMs, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    return state->finished;
}

// Observes every field signal of a manager and notes, in order, the field and the value it holds
// at the moment of the signal.
class Recorder {
public:
    explicit Recorder(const DiskManager& m)
    {
        QObject::connect(&m, &DiskManager::drivesChanged, [this, &m] {
            notes.push_back("drives " + std::to_string(m.drives().size()));
        });
        QObject::connect(&m, &DiskManager::refreshingChanged, [this, &m] {
            notes.push_back(std::string("refreshing ") + (m.refreshing() ? "1" : "0"));
        });
        QObject::connect(&m, &DiskManager::runningChanged, [this, &m] {
            notes.push_back(std::string("running ") + (m.running() ? "1" : "0"));
        });
        QObject::connect(&m, &DiskManager::catalogErrorChanged, [this, &m] {
            notes.push_back("catalogError " + m.catalogError().value_or("-"));
        });
        QObject::connect(&m, &DiskManager::operationChanged,
                         [this, &m] { notes.push_back("operation " + describe(m.operation())); });
        QObject::connect(&m, &DiskManager::progressChanged,
                         [this, &m] { notes.push_back("progress " + number(m.progress())); });
        QObject::connect(&m, &DiskManager::etaChanged,
                         [this, &m] { notes.push_back("eta " + number(m.eta())); });
    }

    // A stage by its case name, short enough for expected sequences.
    static std::string caseName(DiskStage stage)
    {
        switch (stage) {
            case DiskStage::authorization:
                return "authorization";
            case DiskStage::checking:
                return "checking";
            case DiskStage::unmounting:
                return "unmounting";
            case DiskStage::partitioning:
                return "partitioning";
            case DiskStage::formatting:
                return "formatting";
            case DiskStage::repairing:
                return "repairing";
            case DiskStage::mounting:
                return "mounting";
            case DiskStage::verifying:
                return "verifying";
            case DiskStage::scanning:
                return "scanning";
            case DiskStage::checkingCapacity:
                return "checkingCapacity";
            case DiskStage::poweringOff:
                return "poweringOff";
            case DiskStage::writingImage:
                return "writingImage";
            case DiskStage::verifyingImage:
                return "verifyingImage";
            case DiskStage::savingImage:
                return "savingImage";
        }
        return "?";
    }

    // "none", or the stages' case names joined by "|", then "+result" and the issue when present.
    static std::string describe(const std::optional<OperationLog>& log)
    {
        if (!log) {
            return "none";
        }
        std::string text = "[";
        for (std::size_t i = 0; i < log->stages.size(); ++i) {
            text += (i > 0 ? "|" : "") + caseName(log->stages[i].stage);
        }
        text += "]";
        if (log->result) {
            text += " +result";
        }
        if (log->issue) {
            text += " " + std::string(rawValue(*log->issue));
        }
        return text;
    }

    static std::string number(std::optional<double> value)
    {
        if (!value) {
            return "-";
        }
        std::string text = std::to_string(*value);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
        return text;
    }

    std::vector<std::string> notes;
};

// A simulated drive world in a fresh directory, installed as the platform; removed afterwards.
using TempWorld = test_support::TempWorld;

}  // namespace tarnwell::testing
