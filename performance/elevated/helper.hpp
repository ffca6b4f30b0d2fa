#pragma once
// The elevated helper: a copy of the program started as root through polkit on one request file.
// It checks itself, where the request lies and who asked, carries out the actions and answers with
// a result file beside the request; the two files are the only channel back.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "performance/elevated/request.hpp"

namespace varo::performance::elevation::helper {

// The process exit code: 0 once a normal result file is committed, 1 otherwise.
int run(const std::string& request_path);

// Whether the file carries a valid detached Ed25519 signature ("<file>.sig") by the release key:
// false when unsigned, badly signed or unreadable; an error text when the check cannot be made.
Result<bool> verify_authenticode(const std::filesystem::path& file);

// The requesting process: alive, the creation time it declared, this very program's file, run by
// the invoking user.
Status verify_caller(const RequestFile& request, uid_t invoking_user);

// Commits the result beside the request, owned by the folder's owner.
Status write_result(const std::filesystem::path& request_path, const std::string& request_id,
                    const ElevatedResultEnvelope& envelope);

#ifdef VARO_TEST_BUILD
// Test seams: the signature check of the helper and its caller; a hook run after the request
// folder's checks, before the request is read; folders that count as temporary (also
// VARO_TEST_HELPER_TEMP_ROOTS, colon-separated).
void set_signature_check(std::function<Result<bool>(const std::filesystem::path&)> check);
void set_after_checks_hook(std::function<void()> hook);
void set_temp_roots(std::vector<std::filesystem::path> roots);
#endif

}  // namespace varo::performance::elevation::helper
