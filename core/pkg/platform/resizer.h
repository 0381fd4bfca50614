// The image resizer behind DesktopPlatform::ScaleMediaAll: the representations of a photo (lossy
// WebP) from its original, through `vipsthumbnail` (platform/vips.h) or in process with libvips
// (platform/image_decode.h, platform/image_resize.h).
//
// Engine: the in-process path serves a job when the tool is not available, when the type (the
// lower-cased extension of the reference's last element) is in the fallback set, or when the
// reference names an archive member or a target folder a "%" (which the tool would expand); otherwise the
// tool. The probe at construction fills the fallback
// set ("heic" and "heif" without the tool's HEIF support, "webp" without its WebP support); a
// tool failure that is neither a cancellation, a missing input nor a refused header adds the failed
// type for the life of the resizer and redoes the whole job in process.
//
// Limits: the in-process path decodes at most kMaxDecodePixels (platform/image_decode.h). A
// picture it refuses for that goes to the tool, which scales while it reads, unless the tool is
// not available, lacks the type by the probe, or the targets lie below a "%": an archive member
// through a private copy (0600 in a fresh 0700 folder of the temporary folder, removed when the
// job ends), and a failed run is then the job's error ("couldn't resize <reference>: <cause>")
// without touching the fallback set. The tool path refuses a header that libvips cannot read or
// that declares more than kMaxPicturePixels without starting the tool (platform/vips.h), as
// "couldn't decode image <reference>: <cause>". Every refusal for the picture's header or size is
// of kind Undecodable.
//
// Sizes: a square is cut and scaled to Width x Width by either engine. Other outputs take
// computeTargetSize of the picture's displayed size: in process from the decoder's full size
// (also when it shrank the picture while decoding), on the tool path as an exact size computed
// from libvips' reading of the header ("-s <w>x<h>!"), so that the tool's own rounding does not
// move a side by a pixel.
//
// Outputs are written under a temporary name and renamed into place (files 0600 in folders
// 0700), so a failed job never leaves a partial WebP at a target path; outputs of earlier
// settings of a failed job stay.
//
// Thread safety: ResizeAll may run on any number of threads at once; the fallback set is
// guarded by a lock.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/tools.h"
#include "platform/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::platform {

// Scales the original of a local reference into the outputs of a list of settings.
class Resizer {
 public:
  virtual ~Resizer() = default;
  virtual Error ResizeAll(const Context& ctx, const std::string& reference, const ResizeSettingList& settings) = 0;
};

// The size that a source of sw x sh takes for the box W x H; r(x) is x + 0.5 truncated, and a
// side below 1 becomes 1:
//   W > 0 and H > 0: the larger fit, s = min(W / sw, H / sh) (s <= 0 gives 1 x 1), then
//                    (r(sw s), r(sh s)): it may upscale;
//   W > 0, H <= 0:   (W, r(W / sw * sh));
//   W <= 0:          (r(H / sh * sw), H), H taken as 1 when it is 0 or less.
std::pair<int, int> computeTargetSize(int sw, int sh, int W, int H);

class DesktopResizer final : public Resizer {
 public:
  // Runs the probe: `vipsthumbnail --version`, then its supported formats (platform/vips.h).
  // Without the tool: INFO "vipsthumbnail not available, always using fallback " with "stdout",
  // "stderr" and "err"; a failed format query: WARN "could not get supported formats from
  // vipsthumbnail, always using fallback <cause>"; no formats: WARN "vipsthumbnail does not
  // support any formats, always using fallback"; otherwise INFO "vipsthumbnail available" with
  // "version" and "supported_formats". A successful probe's answer is kept for the process by the
  // binary's path and bytes: a later resizer over the same file logs it without starting the
  // tool. Originals are opened through platformReader. First it removes the private copies of
  // archive members that a process ended during its copy left in the temporary folder (INFO
  // "removed a leftover copy" with "path"); those of running processes stay.
  DesktopResizer(const Context& ctx, const slog::Logger& logger, std::shared_ptr<PlatformOriginalReader> platformReader,
                 ToolFolders tools = DefaultToolFolders());

  // Errors: "no resize settings provided"; on the tool path "couldn't resize non-existing file:
  // <reference>: <cause>" when the tool reports a missing input, "couldn't decode image
  // <reference>: <cause>" for a refused header, the context's error when it ends; on the
  // in-process path "couldn't get original reader for <reference>: <cause>", "couldn't decode image
  // <reference>: <cause>" and those of resizeAll; for a picture too large to decode in process
  // that went to the tool, those of the tool path, "couldn't resize <reference>: <cause>" for a
  // failed run and "couldn't copy <reference> for vipsthumbnail: <cause>".
  Error ResizeAll(const Context& ctx, const std::string& reference, const ResizeSettingList& settings) override;

  bool VipsAvailable() const { return vipsAvailable; }
  // Whether jobs of this type take the in-process path.
  bool UsesFallback(const std::string& type) const;

 private:
  Error resizeInProcess(const Context& ctx, const std::string& reference, const ResizeSettingList& settings);
  // The tool over input (the reference's file, or a copy of it). With fellBack, a failed run adds
  // the type to the fallback set and sets *fellBack; without it, the failure is returned.
  Error resizeWithTool(const Context& ctx, const std::string& reference, const std::string& input,
                       const ResizeSettingList& settings, bool* fellBack);
  // The tool for a picture refused in process for its size; an archive member through a copy.
  Error resizeLargeWithTool(const Context& ctx, const std::string& reference, const ResizeSettingList& settings);

  const slog::Logger logger;
  bool vipsAvailable = false;
  std::set<std::string, std::less<>> toolLacks_;  // types the probe found the tool without
  mutable std::mutex mu_;                         // guards useVIPSFallbackForFileType
  std::set<std::string, std::less<>> useVIPSFallbackForFileType;
  const std::shared_ptr<PlatformOriginalReader> platformReader;
  const ToolFolders tools_;
};

std::shared_ptr<DesktopResizer> NewDesktopResizer(const Context& ctx, const slog::Logger& logger,
                                                  std::shared_ptr<PlatformOriginalReader> platformReader,
                                                  ToolFolders tools = DefaultToolFolders());

// Opens originals as DesktopPlatform::GetOriginalReader does (platform/originals.h), for a
// resizer that must not depend on the platform's lifetime.
std::shared_ptr<PlatformOriginalReader> NewOriginalOpener();

// The settings for a log line: "[1920x1080 q85 <path>, ...]".
std::string settingsText(const ResizeSettingList& settings);

}  // namespace orvanta::platform
