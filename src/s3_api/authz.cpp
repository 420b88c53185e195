/*
 * Turns a request's credentials into a principal and decides whether it, or an anonymous caller,
 * may perform an action. SigV4 verification runs at most once per request: its outcome, a
 * principal or a captured exception, is stored in the request context and replayed by later calls.
 * Otherwise the X-Access-Key and X-Secret-Key headers are authenticated through the IAM service.
 * Authorisation asks IAM, then the bucket policy when a bucket is given; the entry points differ
 * in what a failed credential check may still fall back to.
 */
#include "s3_api/authz.hpp"

#include <stdexcept>
#include <system_error>

#include "bucket_policies/bucket_policy_store.hpp"
#include "iam/errors.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/sigv4.hpp"

namespace harlix::s3_api {
namespace {

using iam::IamError;

std::pair<std::string, std::string> header_credentials(const http::Request& request) {
    return {request.headers.get_or("X-Access-Key"), request.headers.get_or("X-Secret-Key")};
}

Access deny(const http::Request& request, std::string_view message) {
    Access a;
    a.denied = access_denied(request, message);
    return a;
}

Access pass(std::shared_ptr<const iam::Principal> principal) {
    Access a;
    a.principal = std::move(principal);
    return a;
}

// Verifies the request's signature the first time; later calls give the same outcome. A body
// that cannot be read or kept is no outcome: it ends the request.
std::shared_ptr<const iam::Principal> verify_signature(Api& api, http::Request& request) {
    // The cached outcome lives in the request context, so resolve_principal and the later
    // credential check share one verification.
    auto& check = request.context.signature;
    if (!check) {
        http::SignatureCheck outcome;
        // Body read failures (BodyTooLarge, std::system_error) are rethrown without being cached;
        // only other exceptions become the stored outcome.
        try {
            if (auto principal = _verify_sigv4(api, request))
                outcome.principal = std::make_shared<const iam::Principal>(std::move(*principal));
        } catch (const http::BodyTooLarge&) {
            throw;
        } catch (const std::system_error&) {
            throw;
        } catch (const std::exception&) {
            outcome.failure = std::current_exception();
        }
        check = std::move(outcome);
    }
    // A stored failure is rethrown on every call, so each caller sees the same exception type as
    // the first.
    if (check->failure) std::rethrow_exception(check->failure);
    return check->principal;
}

}  // namespace

http::Response access_denied(const http::Request& request, std::string_view message) {
    return _error_response(request, "AccessDenied", message, 403);
}

void resolve_principal(Api& api, http::Request& request) {
    request.context.principal.reset();
    if (sigv4_claimed(request)) {
        try {
            request.context.principal = verify_signature(api, request);
            // Returns even when the principal is null, so a claimed signature that yields no
            // principal never falls back to the header credentials here.
            return;
        } catch (const http::BodyTooLarge&) {
            throw;
        } catch (const std::system_error&) {
            throw;  // the body could not be read or kept: the request cannot go on
        } catch (const std::exception&) {
            // A failed verification leaves the principal empty; the handler's check answers.
        }
    }
    auto [access_key, secret_key] = header_credentials(request);
    // Either header missing leaves the caller anonymous, and an IamError from authenticate does
    // the same.
    if (access_key.empty() || secret_key.empty()) return;
    try {
        request.context.principal =
            std::make_shared<const iam::Principal>(api._iam().authenticate(access_key, secret_key));
    } catch (const IamError&) {
    }
}

Access _require_principal(Api& api, http::Request& request) {
    if (sigv4_claimed(request)) {
        try {
            if (auto principal = verify_signature(api, request)) return pass(std::move(principal));
        } catch (const IamError& e) {
            // Only IamError and std::invalid_argument become denials; any other exception from
            // verification propagates to the caller.
            return deny(request, e.what());
        } catch (const std::invalid_argument&) {
            return deny(request, "Signature verification failed");
        }
    }
    // A claimed signature that verified to no principal falls through to the header credentials.
    auto [access_key, secret_key] = header_credentials(request);
    if (access_key.empty() || secret_key.empty()) return deny(request, "Missing credentials");
    try {
        return pass(std::make_shared<const iam::Principal>(api._iam().authenticate(access_key, secret_key)));
    } catch (const IamError& e) {
        return deny(request, e.what());
    }
}

void _authorize_action(Api& api, const iam::Principal* principal, std::optional<std::string_view> bucket,
                       std::string_view action, std::optional<std::string_view> key) {
    bool iam_allows = false;
    std::string iam_refusal = "Missing credentials";
    if (principal) {
        try {
            iam::IamService::authorize(*principal, bucket, action);
            iam_allows = true;
        } catch (const IamError& e) {
            iam_refusal = e.what();
        }
    }
    std::optional<bucket_policies::PolicyDecision> decision;
    if (bucket) {
        std::optional<std::string_view> access_key;
        if (principal) access_key = principal->access_key;
        // An anonymous caller is evaluated with no access key. With a policy allow, an anonymous
        // caller passes at the final check; an IAM allow meeting a policy deny is thrown here.
        decision = api._bucket_policies().evaluate(access_key, *bucket, key, action);
        if (decision == bucket_policies::PolicyDecision::deny) throw IamError("Access denied by bucket policy");
    }
    // Without a bucket, decision stays empty, so only IAM can admit the caller.
    if (iam_allows || decision == bucket_policies::PolicyDecision::allow) return;
    throw IamError(iam_refusal);
}

Access require_authorized(Api& api, http::Request& request, std::string_view action,
                          std::optional<std::string_view> bucket, std::optional<std::string_view> key) {
    Access access = _require_principal(api, request);
    if (!access.allowed()) return access;
    try {
        _authorize_action(api, access.principal_ptr(), bucket, action, key);
    } catch (const IamError& e) {
        return deny(request, e.what());
    }
    return access;
}

Access _principal_or_anonymous(Api& api, http::Request& request, std::string_view action, std::string_view bucket) {
    Access access = _require_principal(api, request);
    try {
        // A failed credential check leaves principal null, so the action is still tried as
        // anonymous: a wrong secret key plus a bucket policy that admits anonymous listing passes.
        _authorize_action(api, access.principal_ptr(), bucket, action);
    } catch (const IamError& e) {
        // When refused after a failed credential check, the credential check's own denial is
        // returned.
        if (!access.allowed()) return access;
        return deny(request, e.what());
    }
    return pass(std::move(access.principal));  // or anonymous, admitted by the bucket policy
}

Access _object_principal(Api& api, http::Request& request, std::string_view action, std::string_view bucket,
                         std::string_view key) {
    Access access = _require_principal(api, request);
    try {
        _authorize_action(api, access.principal_ptr(), bucket, action, key);
        return pass(std::move(access.principal));
    } catch (const IamError& e) {
        // A caller whose credentials passed but who lacks the permission is denied without trying
        // presigned parameters.
        if (access.allowed()) return deny(request, e.what());
    }
    // Reaching here means the credential check failed, so without presign parameters its denial is
    // returned.
    if (!_has_presign_params(request)) return access;
    try {
        auto principal = std::make_shared<const iam::Principal>(
            _validate_presigned_request(api, request, action, bucket, key));
        _authorize_action(api, principal.get(), bucket, action, key);
        return pass(std::move(principal));
    } catch (const IamError& e) {
        return deny(request, e.what());
    }
}

}  // namespace harlix::s3_api
