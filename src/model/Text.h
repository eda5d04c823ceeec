#pragma once

#include <string>
#include <string_view>

// Texts that come from devices (labels, models, paths) hold whatever bytes a drive or another
// system wrote. These helpers turn them into text every consumer can take.
namespace tarnwell {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool validUTF8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed part replaced by U+FFFD (one per maximal ill-formed
// subsequence, as Unicode recommends and Qt decodes). Valid input comes back unchanged.
std::string lossyUTF8(std::string_view bytes);

// The UTF-8 text with every control character (C0, DEL, C1) and every bidirectional control
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) written as a visible escape: "\x1b",
// "\x7f", "\u009b", "\u202e". A terminal then shows the characters instead of obeying them.
std::string escapeControls(std::string_view text);

// The UTF-8 text as a window shows it beside its own words: every bidirectional control dropped
// and, where the text holds anything but ASCII, the rest set between U+2068 FIRST STRONG ISOLATE
// and U+2069 POP DIRECTIONAL ISOLATE, so that a right-to-left label reads in its own direction
// without reordering the sizes and names around it. ASCII text comes back unchanged.
std::string isolatedText(std::string_view text);

// The length in bytes of the bidirectional control that `text` starts with, or 0.
std::size_t bidiControlLength(std::string_view text);

}  // namespace tarnwell
