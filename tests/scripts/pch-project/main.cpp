// Returns 0 when standard containers work without includes written here.
int main() {
    std::map<std::string, std::vector<int>> counts{{"probe", {1, 2, 3}}};
    return counts.at("probe").size() == 3 ? 0 : 1;
}
