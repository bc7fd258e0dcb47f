// Precompiled header of the test binaries.
#pragma once
#include "platform/pch/common.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
