// The floor for the whole-program timing: a program that does nothing, linked with
// the libraries hushval.test loads, so that it pays the same start and exit.
int main() { return 0; }
