#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "core/state.h"
#include "protocol/content.h"

// Answers a scheme request with status, headers (in order) and body. UI thread.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const protocol::HeaderList& headers,
                           std::string body);

// The request's headers, names as sent.
protocol::HeaderList scheme_request_headers(WebKitURISchemeRequest* request);

// Serves the app's files under orvane://, each request on a thread of its own.
void register_app_scheme(WebKitWebContext* context, std::shared_ptr<States> states);
