// Linked with every outside library quillon links, so that the credits can list
// what the loader gives the program without waiting for the program itself.
int main() { return 0; }
