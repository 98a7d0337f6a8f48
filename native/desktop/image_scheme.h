// The "pinewell-image" scheme: every request becomes an "asset" message to
// the agent service, and its answer becomes the response.
#pragma once

#include <string>

#include "core/json/json_value.h"
#include "core/result.h"
#include "framework/app_handle.h"
#include "framework/uri_scheme.h"

namespace mb {

class Bridge;

inline constexpr char kImageScheme[] = "pinewell-image";

// The response for the agent's answer (a value, or an error text). Every
// failure, and an answer that cannot form a response, is a bare 503.
fw::SchemeResponse asset_response(Result<json::Value> const& answer);

// Asks the agent service and responds exactly once. Returns at once (the
// request is sent without waiting for the pipe), so the main thread calls it.
void serve_agent_asset(Bridge& bridge, fw::SchemeRequest request, fw::SchemeResponder responder);

// The handler to register for the scheme; finds the Bridge in the
// application's managed state.
void image_scheme_handler(fw::AppHandle const& app, fw::SchemeRequest request, fw::SchemeResponder responder);

}  // namespace mb
