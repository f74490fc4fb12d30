// The command line: options, dispatch, usage and the ways of ending with an error.
#pragma once

namespace cli {

int main(int argc, char** argv);

}  // namespace cli
