// Precompiled header of the HTTP server layer: Boost 1.74's Asio needs <utility> first
// under C++23.
#pragma once
#include <utility>
#include "platform/pch/common.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
