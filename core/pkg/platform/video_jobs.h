// Stills cut from a video's first frame with one ffmpeg run.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop_platform.h"
#include "platform/types.h"
#include "utils/async_wrapper.h"
#include "utils/error.h"

namespace orvanta::platform {

// A lazy ffmpeg run that writes one still per setting, in list order: the first video stream
// scaled (keeping its aspect ratio) until it covers Width × Height, cropped to exactly that, and
// written to TargetPath with "-q:v" <Quality> when Quality is above 0 (the format follows the
// target's extension). Arguments: "-y", MediaInputOptions (platform/tools.h), "-i" <reference>
// "-ss" "00:00:00.000" "-filter_complex"
// <one chain per setting, joined by ";"> and per setting "-map" "[out<k>]" "-frames:v" "1"
// "-update" "1" ["-q:v" <quality>] <target>; the reference and targets as "file:" arguments, a
// target's name taken as it is (a "%" in it is no frame-number pattern). An empty list
// fails with "no resize settings provided". Nothing is checked or created before the run: a
// missing source, an archive path, a missing target folder or a source that is no container of
// a medium (a playlist, a concat list) fails when the task runs.
Result<std::shared_ptr<AsyncTask>> PrepareScaledVideoPreview(const std::string& reference,
                                                             const ResizeSettingList& settings,
                                                             DesktopPlatform& platform);

}  // namespace orvanta::platform
