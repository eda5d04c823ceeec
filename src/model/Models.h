#pragma once

// The domain model: records, enumerations, issues, plan rules and their wire form.
#include "model/DiskIssue.h"
#include "model/PlanRules.h"
#include "model/Records.h"
#include "model/Wire.h"
