#!/usr/bin/env bash
# Makes the watermark font: the Simplified Chinese Bold face of Debian's fonts-noto-cjk, cut down
# to the four characters the badge draws. Run once by hand after changing the text; the result is
# carried in the tree (OFL 1.1, LICENSE-OFL.txt beside it), so builds need neither package; running
# this needs fonts-noto-cjk and python3-fonttools.
set -euo pipefail
cd "$(dirname "$0")"
src=/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc
/usr/bin/python3 -m fontTools.subset "$src" --font-number=2 --text="AI生成" \
  --layout-features='' --hinting --desubroutinize \
  --name-IDs='*' --name-languages='*' --output-file=watermark-bold.otf
