#!/usr/bin/env bash
# Remakes the sample banner images (468 x 60) with ImageMagick. Run by hand
# when a sample changes; the build only uses the committed images.
# Needs: apt-get install -y imagemagick fonts-dejavu-core
set -euo pipefail
cd "$(dirname "$0")"
convert=$(command -v convert-im6.q16 || command -v convert)
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# banner FILE BACKGROUND ACCENT TEXT-COLOUR TITLE SUBTITLE
banner() {
  "$convert" -size 468x60 "gradient:$2-$3" \
    -fill none -stroke "$4" -strokewidth 2 -draw "rectangle 2,2 465,57" -stroke none \
    -font "$font" -fill "$4" -pointsize 24 -annotate +14+32 "$5" \
    -pointsize 12 -annotate +16+50 "$6" \
    -depth 8 -strip "$1"
}

banner PNG24:cafe.png      '#5b3a1e' '#c98b4a' white   'Cafe del Volcan'     'Tostado artesanal - pide tu saco de 1 kg'
banner libros.gif    '#1d3557' '#457b9d' '#f1faee' 'Libreria La Pluma'   'Novelas, poesia y mapas antiguos'
"$convert" libros.gif -colors 64 libros.gif
banner viajes.jpg    '#0077b6' '#ffd166' white   'Viajes Sol y Mar'    'Canarias, Baleares y la Costa Brava'
banner pan.bmp       '#e9c46a' '#f4a261' '#3d2b1f' 'Panaderia El Trigo'  'Pan recien hecho cada manana desde 1952'
"$convert" pan.bmp -type TrueColor BMP3:pan.bmp
banner PNG24:bici.png      '#2a9d8f' '#264653' white   'Taller Rueda Libre'  'Reparamos tu bicicleta en un dia'
