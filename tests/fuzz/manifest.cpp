// The self-update manifest, fetched from object storage at every start: what does not fit must
// be an error (the check then counts as no update), never a crash.

#include "targets.hpp"
#include "update/update.hpp"

namespace tarnix::fuzz {

void Manifest(const std::uint8_t* data, std::size_t size) {
    auto manifest = update::ParseManifest(AsText(data, size));
    if (!manifest) {
        Check(!manifest.error().message().empty(), "refusal without a reason");
        return;
    }
    // Every named build's location becomes a download address, or none without a bucket path.
    for (const auto& [platform, location] : manifest->Binaries) {
        const std::string url = update::convertGSToHTTPS(location, "https://storage.example");
        const std::string_view rest = std::string_view(location).substr(
            location.size() > 4 && location.starts_with("gs://") ? 5 : 0);
        Check(url.empty() == (rest.find('/') == std::string_view::npos),
              "download address for " + platform + " made or missed wrongly");
        Check(url.empty() || url.starts_with("https://storage.example/v0/b/"),
              "download address outside the storage base");
    }
}

}  // namespace tarnix::fuzz
