// A small catchment: an irregular divide, a geological contact between alluvium (west) and
// sandstone (east), a river from its source to the outlet at the south-west corner, and two
// wells. Lengths in metres.
lc = 160;      // mesh size in the open
lc_river = 70; // along the river
lc_well = 15;  // at the wells

Point(1) = {0, 0, 0, lc_river};       // the outlet
Point(2) = {1500, -200, 0, lc};
Point(3) = {3200, 100, 0, lc};
Point(4) = {4200, 900, 0, lc};
Point(5) = {4000, 2200, 0, lc};
Point(6) = {3000, 3000, 0, lc};
Point(7) = {1600, 2800, 0, lc};
Point(8) = {500, 2300, 0, lc};
Point(9) = {-200, 1200, 0, lc};
Point(10) = {1900, 1400, 0, lc};      // a bend of the contact

// The divide: no flow across it.
Line(1) = {1, 2}; Line(2) = {2, 3}; Line(3) = {3, 4}; Line(4) = {4, 5};
Line(5) = {5, 6}; Line(6) = {6, 7}; Line(7) = {7, 8}; Line(8) = {8, 9}; Line(9) = {9, 1};
// The contact.
Line(10) = {2, 10}; Line(11) = {10, 7};

Curve Loop(1) = {1, 10, 11, 7, 8, 9};
Plane Surface(1) = {1};               // alluvium
Curve Loop(2) = {2, 3, 4, 5, 6, -11, -10};
Plane Surface(2) = {2};               // sandstone

// The river, source to outlet, in the alluvium.
Point(20) = {1250, 2350, 0, lc_river};
Point(21) = {950, 1600, 0, lc_river};
Point(22) = {450, 700, 0, lc_river};
Spline(20) = {20, 21};
Spline(21) = {21, 22};
Line(22) = {22, 1};
Curve{20, 21, 22} In Surface{1};

// The wells.
Point(30) = {700, 1950, 0, lc_well};  // the water works, in the alluvium
Point(31) = {2800, 1500, 0, lc_well}; // a farm well, in the sandstone
Point{30} In Surface{1};
Point{31} In Surface{2};

Physical Surface("Alluvium") = {1};
Physical Surface("Sandstone") = {2};
Physical Curve("River") = {20, 21, 22};
Physical Point("WaterWorks") = {30};
Physical Point("FarmWell") = {31};
