// The token spelling of a context, for callers that only check it.
#pragma once

#include "platform/base/context.hpp"
