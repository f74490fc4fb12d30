// Placeholder until the simulator lands.
namespace sim {}
