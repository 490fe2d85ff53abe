// Prints the installed faces the window draws its fonts in, one a line, for
// the package test to trace each to the package that ships it.

#include "app/font_faces.h"

#include <iostream>
#include <set>
#include <string>

int main()
{
    std::set<std::string> faces;
    for (const app::FaceMapping &mapping : app::FaceMappings)
        faces.insert(mapping.installed);
    for (const std::string &face : faces)
        std::cout << face << '\n';
    return 0;
}
