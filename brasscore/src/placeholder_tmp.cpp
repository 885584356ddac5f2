// Defines one global integer, set to 0; no code runs here.
int brasscore_placeholder = 0;
