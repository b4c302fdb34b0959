// The common headers plus GoogleTest's, precompiled once for every test binary.
#pragma once

#include "base/pch/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
