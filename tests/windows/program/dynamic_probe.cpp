// Linked the usual MinGW way (not -static), a C++ program with a thread imports the compiler's
// runtime DLLs: the import check must refuse it.
#include <iostream>
#include <thread>

int main() {
    std::thread worker([] { std::cout << "probe\n"; });
    worker.join();
    return 0;
}
