// The module beside the node agent.
module.exports = {greeting: 'hello from beside'};
