// Makes a fixture launcher a cached one without generating its payload
// again: the cache identity KESTRELBOX_TEST_CACHE_NAME and
// KESTRELBOX_TEST_CACHE_KEY (64 hex digits, not the tree's digest) set as
// the payload's, as a payload generated with --cache sets its own. For the
// end-to-end tests' cached launcher of the 64 MiB tree only.

#include "records/records.h"

namespace {

constexpr filestore::CacheIdentity kIdentity = {KESTRELBOX_TEST_CACHE_NAME,
                                                KESTRELBOX_TEST_CACHE_KEY};
[[maybe_unused]] const bool installed = (filestore::PayloadCache = &kIdentity, true);

}  // namespace
