#include "shell/app.hpp"

int main() {
  velmo::shell::run();
}
