#!/usr/bin/env bash
# Writes po/tarvel-link.pot from every marked text of src/ and the launcher's
# and AppStream record's templates, then brings each language's .po up to it
# (msgmerge: new texts come in untranslated, changed ones fuzzy). Run from
# anywhere: ./dev pot calls it.
set -euo pipefail
cd "$(dirname "$0")/../.."
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt | head -1)
pot=po/tarvel-link.pot
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The C++ markers: _() and N_() (base/language.h), vero::Tr and vero::TrN
# ({fmt} texts, which are not C formats even where a "%" is followed by a
# letter), and the command line's fail(code, text, ...).
mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h' | sort)
xgettext --from-code=UTF-8 --language=C++ --no-wrap --sort-by-file \
  --keyword= --keyword=_ --keyword=N_ --keyword=Tr:1 --keyword=TrN:1,2 --keyword=fail:2 \
  --flag=_:1:no-c-format --flag=N_:1:no-c-format --flag=Tr:1:no-c-format \
  --flag=TrN:1:no-c-format --flag=TrN:2:no-c-format --flag=fail:2:no-c-format \
  --add-comments=Translators: \
  --package-name=tarvel-link --package-version="$version" --msgid-bugs-address=https://www.tarvel.app \
  -o "$tmp/code.pot" "${sources[@]}"
xgettext --from-code=UTF-8 --language=Desktop --no-wrap -o "$tmp/desktop.pot" data/tarvel-link.desktop.in
xgettext --from-code=UTF-8 --its=/usr/share/gettext/its/metainfo.its --no-wrap \
  -o "$tmp/metainfo.pot" data/app.tarvel.vero.metainfo.xml.in
msgcat --no-wrap --use-first -o "$tmp/all.pot" "$tmp/code.pot" "$tmp/desktop.pot" "$tmp/metainfo.pot"
# The header of the C++ part (package, charset) is the one that is kept.
sed -i 's/charset=CHARSET/charset=UTF-8/' "$tmp/all.pot"
mv "$tmp/all.pot" "$pot"

while read -r lang; do
  [ -z "$lang" ] || [[ $lang == \#* ]] && continue
  msgmerge --quiet --no-wrap --update --backup=none --previous "po/$lang.po" "$pot"
done < po/LINGUAS
echo "$pot: $(grep -c '^msgid ' "$pot") texts (the first is the header)"
