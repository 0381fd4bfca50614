/*
 * Runs ffmpeg or ffprobe with a listing option and picks facts out of the text it prints. Each
 * public function goes through runProbe, which makes the task, runs it under the caller's context
 * and puts the one "ffmpeg-error" prefix on a failure. GetSupportedEncoders builds on
 * GetAvailableCodecs and so starts the tool through it. Nothing is cached: each call runs the tool
 * again.
 */
#include "platform/ff_probes.h"

#include <re2/re2.h>

#include "utils/async_wrapper.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

// Runs one probe's task under ctx: its result, or "ffmpeg-error: <error>".
Result<std::string> runProbe(const Context& ctx, DesktopPlatform& platform, const std::string& tool,
                             std::vector<std::string> args) {
  Result<std::shared_ptr<AsyncTask>> task = platform.CallFFMPEG(tool, std::move(args));
  if (!task) return Fail(Wrap(task.error(), "ffmpeg-error"));
  if (Error err = AsyncTaskWrapper(ctx, *task).Run()) return Fail(Wrap(err, "ffmpeg-error"));
  // ToolTask joins stdout and stderr here, so the parsers below also see what the tool wrote to
  // stderr, after its stdout.
  return (*task)->Result();
}

// Splits at runs of whitespace, so "aac aac_fixed " gives two words with no empty one at the end.
// An empty view gives an empty list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t i = 0;
  while ((i = s.find_first_not_of(ws, i)) != std::string_view::npos) {
    size_t end = s.find_first_of(ws, i);
    out.emplace_back(s.substr(i, end == std::string_view::npos ? end : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

}  // namespace

Result<std::vector<FFCodec>> GetAvailableCodecs(const Context& ctx, DesktopPlatform& platform) {
  Result<std::string> text = runProbe(ctx, platform, "ffmpeg", {"-codecs"});
  if (!text) return Fail(text.error());

  // The decoders group is optional but the encoders group is not, which is what drops legend lines
  // and decode-only codecs. The lazy description stops only before one of these two lists, so
  // "Encoder (only)" keeps its parentheses.
  static const RE2 line(
      R"(^\s*(?P<flags>\S+)\s+(?P<codec>\S+)\s+(?P<description>.+?)\s+)"
      R"((?:\(decoders:\s*(?P<decoders>.*?)\s*\)\s+)?\(encoders:\s*(?P<encoders>.*?)\s*\))");
  std::vector<FFCodec> out;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    re2::StringPiece flags, codec, description, decoders, encoders;
    if (RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), line, &flags, &codec, &description, &decoders,
                          &encoders)) {
      auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
      out.push_back(FFCodec{std::string(view(flags)), std::string(view(codec)),
                            std::string(TrimSpace(view(description))), fields(view(decoders)),
                            fields(view(encoders))});
    }
    // Checked after the match, so a last line without a newline is still parsed.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<std::string>> GetSupportedEncoders(const Context& ctx, DesktopPlatform& platform) {
  Result<std::vector<FFCodec>> codecs = GetAvailableCodecs(ctx, platform);
  if (!codecs) return Fail(codecs.error());
  std::vector<std::string> out;
  // Candidates are the outer loop, so the result follows their preference and not the order in
  // which the tool prints its encoders.
  for (std::string_view candidate : kH264EncoderCandidates) {
    for (const FFCodec& c : *codecs) {
      for (const std::string& e : c.Encoders) {
        if (e == candidate) out.emplace_back(candidate);
      }
    }
  }
  return out;
}

Result<std::string> GetFFMPEGVersion(const std::string& tool, const Context& ctx, DesktopPlatform& platform) {
  Result<std::string> text = runProbe(ctx, platform, tool, {"-version"});
  if (!text) return Fail(text.error());
  std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  // Split at single spaces, as the line is written: "ffmpeg version 5.1.9-0+deb12u1 Copyright ...".
  std::string_view rest = first;
  for (int piece = 0; piece < 2; piece++) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return Fail(Error("could not determine ffmpeg version"));
    rest.remove_prefix(sp + 1);
  }
  return std::string(TrimSpace(rest.substr(0, rest.find(' '))));
}

}  // namespace orvanta::platform
