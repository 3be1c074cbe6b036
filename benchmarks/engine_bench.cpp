// Placeholder until the kernel benchmark is written.
int main() { return 0; }
