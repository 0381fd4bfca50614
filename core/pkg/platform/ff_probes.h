// What the installed ffmpeg and ffprobe can do: the codec list, the H.264 encoders among a fixed
// list of candidates, and the version. The doctor reports them. Each probe runs its tool through
// DesktopPlatform::CallFFMPEG under the caller's context (cancelling the run when the context
// ends first) and wraps a failed run as "ffmpeg-error: <run error>".
//
// Safe to call from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_platform.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::platform {

// One codec line of `ffmpeg -codecs` that lists encoders (JSON form in platform/ff_probes_json.h).
struct FFCodec {
  std::string Flags;        // "DEV.LS"
  std::string Codec;        // "h264"
  std::string Description;  // trimmed
  std::vector<std::string> Decoders;  // empty when the line lists none
  std::vector<std::string> Encoders;
};

// H.264 encoders in the order they are preferred.
inline constexpr std::array<std::string_view, 6> kH264EncoderCandidates = {
    "h264_mediacodec", "h264_videotoolbox", "h264_nvenc", "h264_vulkan", "h264_vaapi", "libx264"};

// The codecs of `ffmpeg -codecs` that name their encoders, in the tool's order. A codec whose
// only encoder bears its own name prints no "(encoders: ...)" list and is not listed; neither is
// a decode-only codec.
Result<std::vector<FFCodec>> GetAvailableCodecs(const Context& ctx, DesktopPlatform& platform);

// For each candidate in kH264EncoderCandidates order, the candidate once per codec that lists it
// as an encoder. The codec list's error is returned unchanged; an empty result is no error.
Result<std::vector<std::string>> GetSupportedEncoders(const Context& ctx, DesktopPlatform& platform);

// The third space-separated word, trimmed, of the first line of `<tool> -version` (tool "ffmpeg"
// or "ffprobe"); "could not determine ffmpeg version" when that line has fewer than three.
Result<std::string> GetFFMPEGVersion(const std::string& tool, const Context& ctx, DesktopPlatform& platform);

}  // namespace orvanta::platform
