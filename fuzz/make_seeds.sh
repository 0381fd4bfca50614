#!/usr/bin/env bash
# fuzz/make_seeds.sh: writes the seed corpora of the media decoders' fuzz targets
# (fuzz/corpus/<target>) with the real tools: ffmpeg, libvips' `vips`, zip and python3. Run it
# again after changing it; the seeds it writes are committed. A target that reads a leading
# selector byte gets it first.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet=(-hide_banner -loglevel error -y)

seed() {  # seed TARGET NAME SELECTOR-BYTE FILE: the file with the byte before it (none: "")
  mkdir -p "corpus/$1"
  if [ -n "$3" ]; then { printf "\\x$3"; cat "$4"; } >"corpus/$1/$2"; else cp "$4" "corpus/$1/$2"; fi
}

# Media made by the tools.
ffmpeg "${quiet[@]}" -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -f lavfi -i sine=frequency=440:duration=2 \
  -c:v libx264 -g 10 -pix_fmt yuv420p -c:a aac -b:a 32k -shortest "$work/av.mp4"
ffmpeg "${quiet[@]}" -f lavfi -i testsrc=size=32x32:rate=5:duration=1 -c:v libx264 -g 2 -bf 2 -pix_fmt yuv420p \
  -metadata:s:v rotate=90 "$work/video.mp4"
ffmpeg "${quiet[@]}" -f lavfi -i testsrc=size=32x24 -frames:v 1 "$work/plain.png"
vips copy "$work/plain.png" "$work/plain.jpg[Q=80,strip]"
vips copy "$work/plain.png" "$work/plain.webp[Q=50,strip]"
vips copy "$work/plain.png" "$work/plain.tif"
vips heifsave "$work/plain.png" "$work/plain.heic" --compression hevc --strip
vips copy "$work/plain.png" "$work/plain.gif"

# EXIF (make, model, capture time with zone, position, exposure, orientation 6) and XMP
# packets, put into the JPEG as APP1 segments.
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def ifd(entries, base, extra_after=b""):
    # entries: (tag, type, count, payload bytes); values over 4 bytes go after the directory
    count = len(entries)
    head = struct.pack(">H", count)
    data_at = base + 2 + count * 12 + 4
    body, data = b"", b""
    for tag, typ, n, payload in entries:
        if len(payload) <= 4:
            body += struct.pack(">HHI", tag, typ, n) + payload.ljust(4, b"\0")
        else:
            body += struct.pack(">HHII", tag, typ, n, data_at + len(data))
            data += payload
            if len(data) % 2: data += b"\0"
    return head + body + struct.pack(">I", 0) + data
def ascii(s): b = s.encode() + b"\0"; return (2, len(b), b)
def rationals(*pairs): return (5, len(pairs), b"".join(struct.pack(">II", n, d) for n, d in pairs))
def short(v): return (3, 1, struct.pack(">H", v))
def long_(v): return (4, 1, struct.pack(">I", v))
def build():
    # IFD0 at 8, then the EXIF and GPS directories at offsets fixed up in a second pass.
    for _ in range(2):
        ifd0 = [(0x010F,) + ascii("Orvanta"), (0x0110,) + ascii("Fuzz Cam 1"), (0x0112,) + short(6),
                (0x8769,) + long_(exif_at if "exif_at" in globals() else 0),
                (0x8825,) + long_(gps_at if "gps_at" in globals() else 0)]
        d0 = ifd(ifd0, 8)
        globals()["exif_at"] = 8 + len(d0)
        exif = [(0x829A,) + rationals((1, 125)), (0x829D,) + rationals((18, 10)), (0x8827,) + short(200),
                (0x9003,) + ascii("2023:06:01 12:34:56"), (0x9011,) + ascii("+02:00"),
                (0x920A,) + rationals((42, 10)), (0xA002,) + long_(32), (0xA003,) + long_(24)]
        d1 = ifd(exif, exif_at)
        globals()["gps_at"] = exif_at + len(d1)
        gps = [(0x0001,) + ascii("N"), (0x0002,) + rationals((52, 1), (31, 1), (1234, 100)),
               (0x0003,) + ascii("E"), (0x0004,) + rationals((13, 1), (24, 1), (0, 1))]
        d2 = ifd(gps, gps_at)
    return b"MM\0*" + struct.pack(">I", 8) + d0 + d1 + d2
tiff = build()
def app1(payload): return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload
jpeg = open(f"{work}/plain.jpg", "rb").read()
open(f"{work}/exif.jpg", "wb").write(jpeg[:2] + app1(b"Exif\0\0" + tiff) + jpeg[2:])
video = open(f"{work}/video.mp4", "rb").read()
# The phones' 24-byte "mp42" file-type box in place of ffmpeg's, the rest as a free box.
ftyp = struct.unpack(">I", video[:4])[0]
mp42 = struct.pack(">I", 24) + b"ftypmp42\0\0\0\0isommp42" + struct.pack(">I", ftyp + 8 - 24) + b"free" + bytes(ftyp + 8 - 32)
video = mp42 + video[ftyp + 8:]
xmp = ('<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       '<rdf:Description rdf:about="" xmlns:Camera="http://ns.google.com/photos/1.0/camera/" '
       'xmlns:Container="http://ns.google.com/photos/1.0/container/" '
       'xmlns:Item="http://ns.google.com/photos/1.0/container/item/" Camera:MotionPhoto="1">'
       '<Container:Directory><rdf:Seq>'
       '<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="image/jpeg" Item:Semantic="Primary"/></rdf:li>'
       f'<rdf:li rdf:parseType="Resource"><Container:Item Item:Mime="video/mp4" Item:Semantic="MotionPhoto" Item:Length="{len(video)}"/></rdf:li>'
       '</rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>').encode()
xmp_app1 = app1(b"http://ns.adobe.com/xap/1.0/\0" + xmp)
open(f"{work}/motion-xmp.jpg", "wb").write(jpeg[:2] + xmp_app1 + jpeg[2:] + video)
open(f"{work}/motion-scan.jpg", "wb").write(jpeg + video)
PY

seed mp4_segments av "" "$work/av.mp4"
seed mp4_segments rotated-b-frames "" "$work/video.mp4"

seed photo_metadata exif-jpg 00 "$work/exif.jpg"
seed photo_metadata exif-jpg-desktop 80 "$work/exif.jpg"
seed photo_metadata tif 01 "$work/plain.tif"
seed photo_metadata heic 02 "$work/plain.heic"
seed photo_metadata png 03 "$work/plain.png"
seed photo_metadata webp 04 "$work/plain.webp"

seed motion_photo xmp 00 "$work/motion-xmp.jpg"
seed motion_photo scan 00 "$work/motion-scan.jpg"
seed motion_photo scan-short-size 80 "$work/motion-scan.jpg"

seed image_decode jpg 00 "$work/exif.jpg"
seed image_decode png 01 "$work/plain.png"
seed image_decode webp 02 "$work/plain.webp"
seed image_decode heic 03 "$work/plain.heic"
seed image_decode tif 04 "$work/plain.tif"
seed image_decode gif 05 "$work/plain.gif"

# ffprobe's own documents of the clips.
probe() { ffprobe -v quiet -print_format json -show_format -show_streams "$1" | sed "s|$work/||"; }
probe "$work/av.mp4" >"$work/av.json"
probe "$work/video.mp4" >"$work/video.json"
seed ffprobe_output av 00 "$work/av.json"
seed ffprobe_output rotated 02 "$work/video.json"
cat >"$work/tags.json" <<'JSON'
{"streams":[{"index":0,"codec_type":"video","width":1920,"height":1080,"duration":"3.5","avg_frame_rate":"30000/1001",
"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}]}],
"format":{"nb_streams":1,"format_name":"mov,mp4","tags":{"com.apple.quicktime.make":"Orvanta","com.apple.quicktime.model":"Fuzz",
"com.apple.quicktime.location.ISO6709":"+52.5200+013.4050+034.000/","com.apple.quicktime.creationdate":"2023-06-01T12:34:56+0200"}}}
JSON
seed ffprobe_output quicktime-tags 00 "$work/tags.json"

# Archives written by zip (stored and deflated, with folder entries), and one by Python's zipfile
# with names that climb, are absolute, use backslashes or repeat.
mkdir -p "$work/z/Photos/2020"
cp "$work/plain.jpg" "$work/z/Photos/2020/IMG_1.jpg"
printf 'metadata' >"$work/z/Photos/2020/IMG_1.jpg.json"
(cd "$work/z" && zip -q -r -0 "$work/stored.zip" Photos && zip -q -r -9 "$work/deflated.zip" Photos)
seed zip_archive stored "" "$work/stored.zip"
seed zip_archive deflated "" "$work/deflated.zip"
python3 -W ignore - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
with zipfile.ZipFile(f"{work}/names.zip", "w") as z:
    for name in ["../../escape.jpg", "/abs/olute.jpg", "dir\\back\\slash.jpg", "dup.jpg", "dup.jpg", "dot/./x/../y.jpg"]:
        info = zipfile.ZipInfo(name)
        z.writestr(info, b"data of " + name.encode())
PY
seed zip_archive climbing-names "" "$work/names.zip"

# Playlists as the service writes them, and paths and names as they come from outside.
printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI="init.mp4"\n#EXTINF:2.0,\nseg_0001.m4s\n#EXTINF:2.0,\n/api/v1/hls/seg?n=2\n#EXTINF:1.5,\nhttps://storage.orvanta.test/b/seg_0003.m4s?sig=x\n#EXT-X-ENDLIST\n' >"$work/playlist"
seed hls_playlist relative-and-storage 00 "$work/playlist"
printf '#EXTM3U\nhttp://user:pw@127.0.0.1:8080/x.m4s\n//evil.test/x.m4s\nfile:///etc/passwd\nhttp://127.0.0.1:8080/ok.m4s\n' >"$work/hostile"
seed hls_playlist hostile 01 "$work/hostile"
printf '\0\0\0\0\0\0\0\x07IMG_1.jpg\n../../etc/passwd\nC:\\Users\\x\\DSC.JPG\n/abs/path/a.b/c\n..\n.\\..\\x.\\y\n\\\\host\\share\\z.png\n' >"$work/names"
seed cache_paths names "" "$work/names"
