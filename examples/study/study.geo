// The study aquifer: about 2 km by 1 km between a river in the west and a regional boundary in the
// east, with a clay lens in the middle. Lengths in metres. The wells are not drawn here: the project
// gives them by their coordinates and keldron-model puts a node at each.
lc = 80;       // mesh size in the open
lc_lens = 50;  // around the clay lens
lc_river = 50; // along the river

Point(1) = {0, 0, 0, lc_river};
Point(2) = {1000, -150, 0, lc};
Point(3) = {2000, -100, 0, lc};
Point(4) = {2100, 900, 0, lc};
Point(5) = {1000, 1100, 0, lc};
Point(6) = {-100, 1000, 0, lc_river};
Point(7) = {-150, 500, 0, lc_river};

Line(1) = {1, 2}; Line(2) = {2, 3};      // south: no flow
Line(3) = {3, 4};                        // east: the regional boundary
Line(4) = {4, 5}; Line(5) = {5, 6};      // north: no flow
Line(6) = {6, 7}; Line(7) = {7, 1};      // west: the river

// The clay lens.
Point(10) = {1200, 300, 0, lc_lens};
Point(11) = {1500, 350, 0, lc_lens};
Point(12) = {1450, 600, 0, lc_lens};
Point(13) = {1150, 550, 0, lc_lens};
Line(10) = {10, 11}; Line(11) = {11, 12}; Line(12) = {12, 13}; Line(13) = {13, 10};

Curve Loop(1) = {1, 2, 3, 4, 5, 6, 7};
Curve Loop(2) = {10, 11, 12, 13};
Plane Surface(1) = {1, 2};   // the sand around the lens
Plane Surface(2) = {2};      // the lens

Physical Surface("Aquifer") = {1};
Physical Surface("Lens") = {2};
Physical Curve("River") = {6, 7};
Physical Curve("Regional") = {3};
