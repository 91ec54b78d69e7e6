// The program of a layer check: it links one library whole, with nothing above it.
int main() { return 0; }
