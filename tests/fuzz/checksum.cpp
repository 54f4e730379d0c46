// The checksum file that comes with a downloaded build. Its first word is compared with the
// build's SHA-256; a word must be a run of non-blank bytes of the text.

#include <string>

#include "targets.hpp"
#include "update/update.hpp"

namespace tarnix::fuzz {

void Checksum(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = AsText(data, size);
    auto word = update::ParseChecksumText(text);
    if (!word) {
        Check(!word.error().message().empty(), "refusal without a reason");
        return;
    }
    Check(!word->empty(), "an empty word accepted");
    Check(text.find(*word) != std::string_view::npos, "the word is not part of the text");
    Check(word->find_first_of(" \t\n\r\v\f") == std::string::npos, "the word holds a blank");
}

}  // namespace tarnix::fuzz
