// placeholder until the fake firmware lands
namespace fake {}
