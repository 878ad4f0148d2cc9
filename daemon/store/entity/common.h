#pragma once

// What every record definition needs.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/store/core/config.h"
#include "daemon/store/core/predicate.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/entity/fwd.h"
