// Defines one global integer, set to zero, and nothing else.
int pellan_placeholder = 0;
