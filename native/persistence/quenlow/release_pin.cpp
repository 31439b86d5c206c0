// The legal source revision this release accepts approvals for.
//
// Release configuration: the release build writes here the repository paths
// and SHA-256 digests of the generator of the web client's legal pages, the
// terms and privacy source documents and the two generated page modules it
// ships. An approval is accepted only when it names exactly these ten values.
// This is the one place they are defined.
#include "quenlow.hpp"

#include <utility>

namespace quenlow {

py::dict release_pinned_legal_source_revision() {
    static const std::pair<const char*, const char*> kPin[] = {
        {"generator_path", "scripts/build_legal_pages.py"},
        {"generator_sha256", "844d31b768c7d5b27beefd4bbab0c2d63e0f271b5f5eb099718e2d215c2eac55"},
        {"terms_source_path", "legal/contributor-terms.md"},
        {"terms_source_sha256", "ec5c8a02d5982a6cf13d2ac33043e81c9f08e7f49faefbe03e5a4db1dcb1831a"},
        {"terms_generated_path", "web/src/legal/generatedTermsPage.tsx"},
        {"terms_generated_sha256", "d2756e39a9463d98c42a58df1537024689a1d4c79735db64b25b4b164f3ed620"},
        {"privacy_source_path", "legal/privacy-policy.md"},
        {"privacy_source_sha256", "c132ff12c70df4a1e1432e9adacf7f66d662b915022badd0def4c59df8ce48b8"},
        {"privacy_generated_path", "web/src/legal/generatedPrivacyPage.tsx"},
        {"privacy_generated_sha256", "e21b5d1078688a9351b583072ef7378749cbcc087420b8f5bea12177d9528bd3"},
    };
    py::dict out;
    for (const auto& [key, value] : kPin) out[py::str(key)] = py::str(value);
    return out;
}

}  // namespace quenlow
