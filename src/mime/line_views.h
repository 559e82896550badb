#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/memory_stream.h"

namespace brivel {

// Line views over mail text, split at CR LF, at a lone CR and at a lone LF; a zero byte is a byte
// of its line like any other. The views point into `text` and live as long as it does.
std::vector<std::string_view> SplitLineViews(std::string_view text);

// Line views over text that holds no line end but CR LF, as TSection::Data does; a last line
// without CR LF still counts. Faster than SplitLineViews for such text.
std::vector<std::string_view> SplitCrLfViews(std::string_view text);

// The lines without the empty lines at their start and their end.
std::span<const std::string_view> TrimEmptyLineViews(std::span<const std::string_view> lines);

// Appends every line followed by CR LF to `out`. Runs of lines that already stand in `text`
// separated by CR LF are written in one piece; `text` must hold every view of `lines`.
void AppendLinesCrLf(std::string_view text, std::span<const std::string_view> lines, TMemoryStream& out);

// The text again as lines each followed by CR LF, the last one included (line ends normalised).
std::string TextWithCrLf(std::string_view text);

}  // namespace brivel
