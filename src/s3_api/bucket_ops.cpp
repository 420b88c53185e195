// Operations on buckets as a whole: ListBuckets, create, delete, multi-object delete, bucket policy.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/logging.hpp"
#include "bucket_policies/bucket_policy_store.hpp"
#include "iam/iam_service.hpp"
#include "s3_api/authz.hpp"
#include "s3_api/bucket_names.hpp"
#include "s3_api/errors.hpp"
#include "s3_api/json_body.hpp"
#include "s3_api/operations.hpp"
#include "s3_api/xml.hpp"
#include "storage/object_store.hpp"
#include "util/encoding.hpp"
#include "util/time.hpp"

namespace harlix::s3_api {

// Needs "list" permission with no bucket named; a refusal is returned as it is. Storage lists
// every bucket, IamService picks the names the principal may see, and the loop below merges the
// two lists to keep each bucket's creation date.
Response list_buckets(Api& api, Request& request) {
    Access access = require_authorized(api, request, "list", std::nullopt);
    if (!access.allowed()) return std::move(*access.denied);
    const iam::Principal& principal = *access.principal;

    auto buckets = api._storage().list_buckets();
    std::vector<std::string> names;
    names.reserve(buckets.size());
    for (const auto& b : buckets) names.push_back(b.name);
    auto visible = iam::IamService::buckets_for_principal(principal, names);

    XmlElement root("ListAllMyBucketsResult");
    auto& owner = root.add("Owner");
    owner.add("ID", principal.access_key);
    owner.add("DisplayName", principal.display_name);
    auto& list = root.add("Buckets");
    std::size_t next = 0;  // both lists are in storage order
    for (const auto& b : buckets) {
        // A storage bucket that is not the next visible name is skipped without advancing, so the
        // merge works only when the visible names keep storage order. Example: buckets a, b, c
        // with visible a, c: a matches (next becomes 1), b is not c and is skipped, c matches.
        if (next >= visible.size() || visible[next] != b.name) continue;
        ++next;
        auto& entry = list.add("Bucket");
        entry.add("Name", b.name);
        entry.add("CreationDate", util::iso_offset(b.created_at));
    }
    return _xml_response(root);
}

namespace {

// Storage refusals of a bucket deletion that mean the bucket still holds something.
constexpr std::string_view NOT_EMPTY_MESSAGES[] = {
    "Bucket not empty",
    "Bucket contains archived object versions",
    "Bucket has active multipart uploads",
};

// Replication rules are not kept yet, so a deleted bucket has none to lose. Once the
// replication manager exists, this removes the bucket's rule through it.
void _delete_replication_rule(Api&, const std::string&) {}

// The cap counts only the entries kept after those with blank keys are dropped. The refusal's
// message spells out 1000 on its own, so the two must change together.
constexpr std::size_t MAX_DELETE_OBJECTS = 1000;

// One Object of a multi-object delete; version_id is set only when a non-blank VersionId was sent.
struct DeleteEntry {
    std::string key;
    std::optional<std::string> version_id;
};

// The JSON values that count as no policy at all: null, false, zero, and empty texts, arrays
// and objects.
bool is_empty_json(const util::Json& value) {
    // A number is compared with 0, so any zero value counts as no policy.
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    return value.empty();  // arrays and objects
}

// The text is trimmed and lower-cased first, so " TRUE " turns quiet mode on; every value but "1"
// and "true" leaves it off.
bool quiet_flag(std::string_view text) {
    auto value = util::ascii_lower(util::trim(text));
    return value == "1" || value == "true";
}

}  // namespace

// The handlers are tried in order, so BucketExistsError is matched before the general
// StorageError; every other storage refusal is reported as InvalidBucketName with the storage
// message.
Response create_bucket(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "write", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    try {
        api._storage().create_bucket(bucket);
    } catch (const storage::BucketExistsError&) {
        throw S3Error("BucketAlreadyExists", "Bucket exists");
    } catch (const storage::StorageError& e) {
        throw S3Error("InvalidBucketName", e.what());
    }
    log::info("Bucket created");
    return Response::empty(200);
}

Response delete_bucket(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "delete", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    try {
        api._storage().delete_bucket(bucket);
    } catch (const storage::StorageError& e) {
        std::string_view message = e.what();
        // The storage message must match one of NOT_EMPTY_MESSAGES exactly, so a change to that
        // wording in storage turns BucketNotEmpty into NoSuchBucket. Any unmatched refusal is
        // reported as NoSuchBucket.
        bool not_empty = std::find(std::begin(NOT_EMPTY_MESSAGES), std::end(NOT_EMPTY_MESSAGES), message) !=
                         std::end(NOT_EMPTY_MESSAGES);
        throw S3Error(not_empty ? "BucketNotEmpty" : "NoSuchBucket", e.what());
    }
    // Only a bucket that is really gone loses its policy and replication rule.
    api._bucket_policies().delete_policy(bucket);
    _delete_replication_rule(api, bucket);
    log::info("Bucket deleted");
    return Response::empty(204);
}

Response delete_objects(Api& api, Request& request, const std::string& bucket) {
    Access access = require_authorized(api, request, "delete", bucket);
    if (!access.allowed()) return std::move(*access.denied);

    const std::string& body = request.buffered_body();
    // A blank body gets its own message, apart from a body that does not parse.
    if (util::trim(body).empty()) throw S3Error("MalformedXML", "Request body must include a Delete specification");
    auto document = parse_xml(body);
    if (!document) throw S3Error("MalformedXML", "Unable to parse XML document");
    pugi::xml_node root = root_element(*document);
    if (local_name(root) != "Delete") throw S3Error("MalformedXML", "Root element must be Delete");

    bool quiet = false;
    std::vector<DeleteEntry> entries;
    // Only element children count, and elements other than Quiet and Object are ignored.
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        const std::string name = local_name(child);
        if (name == "Quiet") {
            quiet = quiet_flag(node_text(child));  // the last one counts
        } else if (name == "Object") {
            // Keys are trimmed, and an Object with no Key or a blank one is dropped without being
            // reported.
            std::string key(util::trim(node_text(find_child(child, "Key"))));
            if (key.empty()) continue;
            DeleteEntry entry{std::move(key), std::nullopt};
            std::string version(util::trim(node_text(find_child(child, "VersionId"))));
            if (!version.empty()) entry.version_id = std::move(version);
            entries.push_back(std::move(entry));
        }
    }
    // Counted after blank keys are dropped, so a document whose every Object lacks a key is
    // refused here.
    if (entries.empty()) throw S3Error("MalformedXML", "At least one Object entry is required");
    if (entries.size() > MAX_DELETE_OBJECTS)
        throw S3Error("MalformedXML", "A maximum of 1000 objects can be deleted per request");

    struct Failure {
        std::string key;
        std::string message;
    };
    std::vector<std::string> deleted;
    std::vector<Failure> failures;
    auto& store = api._storage();
    // Each entry is tried on its own: a failure is recorded and the loop goes on, so one request
    // can delete some keys and fail others. Every entry with a VersionId fails without touching
    // storage.
    for (const auto& entry : entries) {
        if (entry.version_id) {
            failures.push_back({entry.key, "VersionId is not supported for bulk deletes"});
            continue;
        }
        try {
            store.delete_object(bucket, entry.key);
            deleted.push_back(entry.key);
        } catch (const storage::StorageError& e) {
            failures.push_back({entry.key, e.what()});
        }
    }
    log::info("Bulk object delete");

    XmlElement result("DeleteResult");
    // Quiet hides only the Deleted entries; failures are listed either way.
    if (!quiet)
        for (const auto& key : deleted) result.add("Deleted").add("Key", key);
    for (const auto& failure : failures) {
        auto& error = result.add("Error");
        error.add("Key", failure.key);
        // Every failure carries the code InvalidRequest, whatever the storage refusal was; only
        // the message tells the causes apart.
        error.add("Code", "InvalidRequest");
        error.add("Message", failure.message);
    }
    return _xml_response(result);
}

Response bucket_policy_handler(Api& api, Request& request, const std::string& bucket) {
    // Authorization is checked before the bucket's existence, so a refused caller gets the denial
    // whatever state the bucket is in.
    Access access = require_authorized(api, request, "policy", bucket);
    if (!access.allowed()) return std::move(*access.denied);
    // bucket_found also gives false for a name that breaks the naming rules, so such a name is
    // answered NoSuchBucket.
    if (!bucket_found(api._storage(), bucket)) throw S3Error("NoSuchBucket", "Bucket does not exist");

    auto& policies = api._bucket_policies();
    if (request.method == "GET") {
        auto policy = policies.get_policy(bucket);
        if (!policy) throw S3Error("NoSuchBucketPolicy", "No bucket policy attached");
        return _json_response(*policy);
    }
    if (request.method == "DELETE") {
        policies.delete_policy(bucket);
        log::info("Bucket policy removed");
        return Response::empty(204);
    }
    // PUT, and HEAD, which carries no body and is refused here.
    auto body = read_json_body(request);
    // A missing or unreadable body and an empty value such as {}, "", 0 or false are all refused
    // with the same message.
    if (!body || is_empty_json(*body)) throw S3Error("MalformedPolicy", "Policy document must be JSON");
    try {
        // The store refuses documents of the wrong shape (an array, a string, a number) too.
        policies.set_policy(bucket, *body);
    } catch (const bucket_policies::BucketPolicyError& e) {
        throw S3Error("MalformedPolicy", e.what());
    }
    log::info("Bucket policy updated");
    return Response::empty(204);
}

}  // namespace harlix::s3_api
