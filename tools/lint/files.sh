# The C++ files that the format and the naming rule cover: every tracked .h and
# .cpp under src, tests, tools, bench and fuzz. Sourced by the lint scripts,
# which run from the top of the checkout.
lint_files() {
  git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'tools/*.h' 'tools/*.cpp' \
    'bench/*.h' 'bench/*.cpp' 'fuzz/*.h' 'fuzz/*.cpp'
}
