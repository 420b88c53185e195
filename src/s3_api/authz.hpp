#pragma once
// Who is calling and whether they may: principal resolution before every request of the group,
// the credential check that operations run first, and authorisation by IAM policies and the
// bucket policy together (a policy "deny" always wins).
#include <memory>
#include <optional>
#include <string_view>

#include "app/http/request.hpp"
#include "app/http/response.hpp"
#include "iam/principal.hpp"
#include "s3_api/api.hpp"

namespace harlix::s3_api {

// The outcome of an access check: either it passed, with the principal to act as (none for an
// anonymous caller that a bucket policy lets in), or `denied` holds the ready AccessDenied answer.
struct Access {
    std::shared_ptr<const iam::Principal> principal;
    std::optional<http::Response> denied;

    bool allowed() const { return !denied.has_value(); }
    const iam::Principal* principal_ptr() const { return principal.get(); }
};

// Request hook of the group: stores the principal that the request's credentials name (or
// nothing) in the request context. Never answers and swallows every verification failure;
// only a body that cannot be read (too large, connection lost) ends the request. The signature's
// outcome stays in the context, so the credential check does not verify it again.
void resolve_principal(Api& api, http::Request& request);

// The credential check: SigV4 (header or query) when claimed, else X-Access-Key/X-Secret-Key.
// Passes with a principal, or is denied with AccessDenied (403) and the failure's message.
Access _require_principal(Api& api, http::Request& request);

// Returns when `action` is allowed; otherwise throws iam::IamError with the refusal's message.
// `principal` null: an anonymous caller. `bucket` absent: no bucket policy takes part.
void _authorize_action(Api& api, const iam::Principal* principal, std::optional<std::string_view> bucket,
                       std::string_view action, std::optional<std::string_view> key = std::nullopt);

// "Credentials required": the credential check, then the action (AccessDenied with the refusal).
Access require_authorized(Api& api, http::Request& request, std::string_view action,
                          std::optional<std::string_view> bucket, std::optional<std::string_view> key = std::nullopt);

// "Credentials or anonymous" (object listing, HEAD bucket, version listing): the action is
// authorised for the principal if the credential check found one, else for an anonymous caller.
// A refusal sends the credential check's answer if that failed, else AccessDenied.
Access _principal_or_anonymous(Api& api, http::Request& request, std::string_view action, std::string_view bucket);

// The access check of object operations: credentials or an anonymous caller the bucket policy
// admits, and, when that is refused for a request carrying presigned parameters, a second chance
// through the stricter presigned validation.
Access _object_principal(Api& api, http::Request& request, std::string_view action, std::string_view bucket,
                         std::string_view key);

// AccessDenied (403) with the message.
http::Response access_denied(const http::Request& request, std::string_view message);

}  // namespace harlix::s3_api
